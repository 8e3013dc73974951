#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/tokens.hpp"

namespace kestrune {

// One wireless-security event as the customer API delivers it.
struct Event {
  std::string Id;                    // "id"
  std::string Detail;                // "detail"
  std::string Identifier;            // "identifier"
  std::int8_t Severity = 0;          // "severity"
  std::string Source;                // "source"
  std::string Summary;               // "summary"
  std::string Timestamp;             // "timestamp", RFC 3339 text
  std::string SensorId;              // "sensor_id"
  std::string SensorName;            // "sensor_name"
  std::string ClientId;              // "client_id"
  std::string ClientMAC;             // "client_mac"
  std::string ClientLabel;           // "client_label"
  std::int64_t ClientRiskLevel = 0;  // "client_risk_level"
  std::int64_t ClientGroup = 0;      // "client_group"
  std::string ClientGroupName;       // "client_group_name"
  std::string ClientTagDevice;       // "client_tag_device"
  std::string ClientTagVendor;       // "client_tag_vendor"
  std::string ClientTagProduct;      // "client_tag_product"
  std::string ClientTagLocation;     // "client_tag_location"
  std::string ClientMarket;          // "client_market"
  std::string APId;                  // "ap_id"
  std::string BSSID;                 // "ap_bssid"
  std::string ESSID;                 // "ap_essid"
  std::string APLabel;               // "ap_label"
  std::int64_t APTrustLevel = 0;     // "ap_trust_level"
  std::string APTrustLevelName;      // "ap_trust_level_name"
  std::string APTagDevice;           // "ap_tag_device"
  std::string APTagVendor;           // "ap_tag_vendor"
  std::string APTagProduct;          // "ap_tag_product"
  std::string APTagLocation;         // "ap_tag_location"
  std::string APMarket;              // "ap_market"
  std::string BTId;                  // "bluetooth_id"
  std::string BTAddress;             // "bluetooth_address"
  bool BTBLE = false;                // "bluetooth_ble"
  std::string BTMarket;              // "bluetooth_market"
  std::string BTTagDevice;           // "bluetooth_tag_device"
  std::string BTTagVendor;           // "bluetooth_tag_vendor"
  std::string BTTagProduct;          // "bluetooth_tag_product"
  std::string BTTagLocation;         // "bluetooth_tag_location"
  std::string CellTowerId;           // "celltower_id"
  std::string CellTowerCellId;       // "celltower_cellid"
  std::string CellTowerMCC;          // "celltower_mcc"
  std::string CellTowerMNC;          // "celltower_mnc"
  std::int8_t CellTowerThreat = 0;   // "celltower_threat_level"
  std::string CellTowerCarrier;      // "celltower_carrier"
  std::string CellTowerRAT;          // "celltower_rat"

  friend bool operator==(const Event&, const Event&) = default;
};

// "data" of an event list answer.
struct Events {
  std::vector<Event> Events;  // "events"
};

// Answer envelope of the event list call.
struct EventResult {
  std::string Status;  // "status"
  struct Events Data;  // "data"
};

// Answer envelope of the sign-in and refresh calls.
struct LoginResult {
  std::string Status;  // "status"
  Tokens Data;         // "data"
};

// Answer envelope the API sends with an error status.
struct APIError {
  std::string Status;   // "status"; exactly "error" marks a failed call
  std::string Message;  // "message"
  std::string Code;     // "code"
};

// Body of the event list call. An absent list is sent as null, an empty one as [].
struct eventRequest {
  std::string StartTS;               // "start_timestamp", decimal Unix seconds
  std::string EndTS;                 // "end_timestamp"
  std::int64_t MinimumSeverity = 0;  // "minimum_severity"
  std::optional<std::vector<std::string>> ExcludeSources;  // "exclude_sources"
  std::optional<std::vector<std::string>> IncludeSources;  // "include_sources"
};

}  // namespace kestrune
