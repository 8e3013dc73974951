#include "api/json_decode.hpp"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "api/json_repair.hpp"
#include "api/key_fold.hpp"

namespace kestrune {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

constexpr std::size_t kNoMatch = std::numeric_limits<std::size_t>::max();

// Index of the member for key: the expected one (the API sends members in record order), else
// any exact match, else a match ignoring letter case.
template <class Member, std::size_t N>
std::size_t matchKey(std::string_view key, const std::array<Member, N>& members,
                     std::size_t expected) {
  if (expected < members.size() && members[expected].key == key) return expected;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) return i;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (equalsFoldedKey(key, members[i].key)) return i;
  }
  return kNoMatch;
}

std::unexpected<Error> typeError(std::string path, std::string_view expected) {
  path += ": expected ";
  path += expected;
  return fail(std::move(path), "decode");
}

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectInt8 = "an integer from -128 to 127";
constexpr std::string_view kExpectInt64 =
    "an integer from -9223372036854775808 to 9223372036854775807";
constexpr std::string_view kExpectFlag = "true or false";
constexpr std::string_view kExpectArray = "an array";
constexpr std::string_view kExpectObject = "an object";

// Each reader leaves the target alone for null and reports false for a value of the wrong type.
bool readText(element v, std::string& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s.data(), s.size());
  return true;
}

bool readInt64(element v, std::int64_t& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  // Fractions and exponents parse as doubles, 2^63 and above as unsigned: both are refused here.
  if (v.type() != element_type::INT64) return false;
  out = v.get_int64().value_unsafe();
  return true;
}

bool readInt8(element v, std::int8_t& out) {
  std::int64_t wide = out;
  if (!readInt64(v, wide) || wide < -128 || wide > 127) return false;
  out = static_cast<std::int8_t>(wide);
  return true;
}

bool readFlag(element v, bool& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  if (v.type() != element_type::BOOL) return false;
  out = v.get_bool().value_unsafe();
  return true;
}

// The members of one event: a key and exactly one of the member pointers.
struct EventMember {
  std::string_view key;
  std::string Event::*text = nullptr;
  std::int64_t Event::*int64 = nullptr;
  std::int8_t Event::*int8 = nullptr;
  bool Event::*flag = nullptr;
};

constexpr EventMember text(std::string_view key, std::string Event::*m) { return {key, m}; }
constexpr EventMember int64(std::string_view key, std::int64_t Event::*m) {
  return {key, nullptr, m};
}
constexpr EventMember int8(std::string_view key, std::int8_t Event::*m) {
  return {key, nullptr, nullptr, m};
}
constexpr EventMember flag(std::string_view key, bool Event::*m) {
  return {key, nullptr, nullptr, nullptr, m};
}

constexpr std::array<EventMember, 46> kEventMembers = {
    text("id", &Event::Id),
    text("detail", &Event::Detail),
    text("identifier", &Event::Identifier),
    int8("severity", &Event::Severity),
    text("source", &Event::Source),
    text("summary", &Event::Summary),
    text("timestamp", &Event::Timestamp),
    text("sensor_id", &Event::SensorId),
    text("sensor_name", &Event::SensorName),
    text("client_id", &Event::ClientId),
    text("client_mac", &Event::ClientMAC),
    text("client_label", &Event::ClientLabel),
    int64("client_risk_level", &Event::ClientRiskLevel),
    int64("client_group", &Event::ClientGroup),
    text("client_group_name", &Event::ClientGroupName),
    text("client_tag_device", &Event::ClientTagDevice),
    text("client_tag_vendor", &Event::ClientTagVendor),
    text("client_tag_product", &Event::ClientTagProduct),
    text("client_tag_location", &Event::ClientTagLocation),
    text("client_market", &Event::ClientMarket),
    text("ap_id", &Event::APId),
    text("ap_bssid", &Event::BSSID),
    text("ap_essid", &Event::ESSID),
    text("ap_label", &Event::APLabel),
    int64("ap_trust_level", &Event::APTrustLevel),
    text("ap_trust_level_name", &Event::APTrustLevelName),
    text("ap_tag_device", &Event::APTagDevice),
    text("ap_tag_vendor", &Event::APTagVendor),
    text("ap_tag_product", &Event::APTagProduct),
    text("ap_tag_location", &Event::APTagLocation),
    text("ap_market", &Event::APMarket),
    text("bluetooth_id", &Event::BTId),
    text("bluetooth_address", &Event::BTAddress),
    flag("bluetooth_ble", &Event::BTBLE),
    text("bluetooth_market", &Event::BTMarket),
    text("bluetooth_tag_device", &Event::BTTagDevice),
    text("bluetooth_tag_vendor", &Event::BTTagVendor),
    text("bluetooth_tag_product", &Event::BTTagProduct),
    text("bluetooth_tag_location", &Event::BTTagLocation),
    text("celltower_id", &Event::CellTowerId),
    text("celltower_cellid", &Event::CellTowerCellId),
    text("celltower_mcc", &Event::CellTowerMCC),
    text("celltower_mnc", &Event::CellTowerMNC),
    int8("celltower_threat_level", &Event::CellTowerThreat),
    text("celltower_carrier", &Event::CellTowerCarrier),
    text("celltower_rat", &Event::CellTowerRAT),
};

// A member of an envelope: only the key matters; the caller switches on the index.
struct Key {
  std::string_view key;
};

std::string eventPath(std::size_t index, std::string_view key) {
  std::string path = "data.events[";
  path += std::to_string(index);
  path += "].";
  path += key;
  return path;
}

Result<void> decodeEvent(object obj, std::size_t index, Event& ev) {
  std::size_t expected = 0;
  for (auto [key, value] : obj) {
    const std::size_t m = matchKey(key, kEventMembers, expected);
    if (m == kNoMatch) continue;
    expected = m + 1;
    const EventMember& d = kEventMembers[m];
    if (d.text) {
      if (!readText(value, ev.*d.text)) return typeError(eventPath(index, d.key), kExpectString);
    } else if (d.int64) {
      if (!readInt64(value, ev.*d.int64)) return typeError(eventPath(index, d.key), kExpectInt64);
    } else if (d.int8) {
      if (!readInt8(value, ev.*d.int8)) return typeError(eventPath(index, d.key), kExpectInt8);
    } else if (!readFlag(value, ev.*d.flag)) {
      return typeError(eventPath(index, d.key), kExpectFlag);
    }
  }
  return {};
}

Result<void> decodeEventList(element v, std::vector<Event>& events) {
  if (v.type() == element_type::NULL_VALUE) {
    events.clear();
    return {};
  }
  simdjson::dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return typeError("data.events", kExpectArray);
  events.clear();
  events.reserve(arr.size());
  for (element item : arr) {
    Event& ev = events.emplace_back();
    if (item.type() == element_type::NULL_VALUE) continue;  // stays a zero event
    object obj;
    if (item.get_object().get(obj) != simdjson::SUCCESS) {
      return typeError("data.events[" + std::to_string(events.size() - 1) + "]", kExpectObject);
    }
    if (auto r = decodeEvent(obj, events.size() - 1, ev); !r) return r;
  }
  return {};
}

constexpr std::array<Key, 1> kEventsKeys = {{{"events"}}};

Result<void> decodeEvents(element v, Events& data) {
  if (v.type() == element_type::NULL_VALUE) return {};
  object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return typeError("data", kExpectObject);
  for (auto [key, value] : obj) {
    if (matchKey(key, kEventsKeys, 0) == kNoMatch) continue;
    if (auto r = decodeEventList(value, data.Events); !r) return r;
  }
  return {};
}

constexpr std::array<Key, 2> kTokensKeys = {{{"access_token"}, {"refresh_token"}}};

Result<void> decodeTokens(element v, Tokens& tokens) {
  if (v.type() == element_type::NULL_VALUE) return {};
  object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return typeError("data", kExpectObject);
  for (auto [key, value] : obj) {
    switch (matchKey(key, kTokensKeys, 0)) {
      case 0:
        if (!readText(value, tokens.AccessToken)) {
          return typeError("data.access_token", kExpectString);
        }
        break;
      case 1:
        if (!readText(value, tokens.RefreshToken)) {
          return typeError("data.refresh_token", kExpectString);
        }
        break;
      default:
        break;
    }
  }
  return {};
}

// One parser per thread, reused: its buffers grow to the largest answer and stay.
struct Decoder {
  simdjson::dom::parser parser;
  std::string repaired;
};

Decoder& threadDecoder() {
  thread_local Decoder decoder;
  return decoder;
}

// Buffers grown for an answer larger than this are freed once it is decoded, so that a process
// idling between polls does not keep a large answer's worth of memory.
constexpr std::size_t kRetainedAnswerBytes = std::size_t{1} << 20;

struct ParserLease {
  std::size_t bodySize;
  ~ParserLease() {
    if (bodySize > kRetainedAnswerBytes) threadDecoder() = Decoder();
  }
};

bool repairable(simdjson::error_code code) {
  return code == simdjson::UTF8_ERROR || code == simdjson::STRING_ERROR ||
         code == simdjson::NUMBER_ERROR;
}

// Parses the whole body. Null at the top gives an empty result; anything but an object fails.
// A body handed over as `consumable` is parsed where it lies (no padded copy) and released once
// parsed: the parsed document holds everything the decoding needs, and a large answer should not
// be kept three times over.
Result<std::optional<object>> parseTop(std::string_view body, std::string* consumable = nullptr) {
  Decoder& d = threadDecoder();
  element root;
  simdjson::error_code code;
  if (consumable) {
    if (consumable->capacity() - consumable->size() < simdjson::SIMDJSON_PADDING) {
      consumable->reserve(consumable->size() + simdjson::SIMDJSON_PADDING);
    }
    body = *consumable;
    code = d.parser.parse(body.data(), body.size(), false).get(root);
  } else {
    code = d.parser.parse(body.data(), body.size()).get(root);
  }
  if (repairable(code)) {
    repairJson(body, d.repaired);
    code = d.parser.parse(d.repaired.data(), d.repaired.size()).get(root);
  }
  if (consumable) std::string().swap(*consumable);
  if (code != simdjson::SUCCESS) {
    return fail(std::string("invalid JSON: ") + simdjson::error_message(code), "decode");
  }
  if (root.type() == element_type::NULL_VALUE) return std::optional<object>();
  object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) {
    return fail("answer: expected an object", "decode");
  }
  return std::optional<object>(obj);
}

constexpr std::array<Key, 2> kStatusData = {{{"status"}, {"data"}}};
constexpr std::array<Key, 3> kErrorKeys = {{{"status"}, {"message"}, {"code"}}};

}  // namespace

namespace {

// An answer of the shape {"status": text, "data": ...}; decodeData fills result.Data.
template <class R, class DecodeData>
Result<R> decodeEnvelope(std::string_view body, std::string* consumable, DecodeData decodeData) {
  ParserLease lease{body.size()};
  auto top = parseTop(body, consumable);
  if (!top) return std::unexpected(std::move(top.error()));
  R result;
  if (!*top) return result;
  for (auto [key, value] : **top) {
    switch (matchKey(key, kStatusData, 0)) {
      case 0:
        if (!readText(value, result.Status)) return typeError("status", kExpectString);
        break;
      case 1:
        if (auto r = decodeData(value, result.Data); !r) return std::unexpected(r.error());
        break;
      default:
        break;
    }
  }
  return result;
}

Result<EventResult> decodeEventAnswer(std::string_view body, std::string* consumable) {
  return decodeEnvelope<EventResult>(
      body, consumable, [](element value, Events& data) { return decodeEvents(value, data); });
}

}  // namespace

Result<LoginResult> decodeLoginResult(std::string_view body) {
  return decodeEnvelope<LoginResult>(
      body, nullptr, [](element value, Tokens& data) { return decodeTokens(value, data); });
}

Result<EventResult> decodeEventResult(std::string_view body) {
  return decodeEventAnswer(body, nullptr);
}

Result<EventResult> decodeEventResultInPlace(std::string& body) {
  return decodeEventAnswer(body, &body);
}

Result<APIError> decodeAPIError(std::string_view body) {
  ParserLease lease{body.size()};
  auto top = parseTop(body);
  if (!top) return std::unexpected(std::move(top.error()));
  APIError result;
  if (!*top) return result;
  for (auto [key, value] : **top) {
    const std::size_t m = matchKey(key, kErrorKeys, 0);
    std::string* target = m == 0   ? &result.Status
                          : m == 1 ? &result.Message
                          : m == 2 ? &result.Code
                                   : nullptr;
    if (target && !readText(value, *target)) {
      return typeError(std::string(kErrorKeys[m].key), kExpectString);
    }
  }
  return result;
}

}  // namespace kestrune
