#pragma once
#include <map>
#include <string>

#include "api/records.hpp"
#include "log/fields.hpp"

namespace kestrune::testing {

// A field value with its kind, readable in failure messages: "s:text", "i:42", "b:true".
inline std::string kindAndText(const FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return "s:" + *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return "i:" + std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "b:true" : "b:false";
  return "other";
}

inline std::map<std::string, std::string> asMap(const Fields& fields) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : fields) m[k] = kindAndText(v);
  return m;
}

// An event about every kind of object at once, with values that differ from every placeholder.
inline Event fullEvent() {
  Event e;
  e.Id = "e42";
  e.Detail = "Rogue AP detected";
  e.Identifier = "ROGUE_AP";
  e.Severity = 7;
  e.Source = "wifi";
  e.Summary = "Rogue access point";
  e.Timestamp = "2021-06-01T12:00:00.123+02:00";
  e.SensorId = "s1";
  e.SensorName = "Lobby";
  e.ClientId = "c1";
  e.ClientMAC = "aa:bb:cc:dd:ee:ff";
  e.ClientLabel = "laptop";
  e.ClientRiskLevel = 9000000000;
  e.ClientGroup = 3;
  e.ClientGroupName = "Staff";
  e.ClientTagDevice = "cd";
  e.ClientTagVendor = "cv";
  e.ClientTagProduct = "cp";
  e.ClientTagLocation = "cl";
  e.ClientMarket = "cm";
  e.APId = "a1";
  e.BSSID = "11:22:33:44:55:66";
  e.ESSID = "corp";
  e.APLabel = "ap-label";
  e.APTrustLevel = 2;
  e.APTrustLevelName = "Trusted";
  e.APTagDevice = "ad";
  e.APTagVendor = "av";
  e.APTagProduct = "ap";
  e.APTagLocation = "al";
  e.APMarket = "am";
  e.BTId = "b1";
  e.BTAddress = "de:ad:be:ef:00:01";
  e.BTBLE = true;
  e.BTMarket = "bm";
  e.BTTagDevice = "bd";
  e.BTTagVendor = "bv";
  e.BTTagProduct = "bp";
  e.BTTagLocation = "bl";
  e.CellTowerId = "t1";
  e.CellTowerCellId = "cell";
  e.CellTowerMCC = "310";
  e.CellTowerMNC = "260";
  e.CellTowerThreat = -3;
  e.CellTowerCarrier = "carrier";
  e.CellTowerRAT = "LTE";
  return e;
}

}  // namespace kestrune::testing
