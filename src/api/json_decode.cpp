#include "api/json_decode.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "api/json_reader.hpp"
#include "api/key_fold.hpp"

namespace kestrune {
namespace {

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
  return fail(std::move(path), ErrorKind::Decode);
}

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectInt8 = "an integer from -128 to 127";
constexpr std::string_view kExpectInt64 =
    "an integer from -9223372036854775808 to 9223372036854775807";
constexpr std::string_view kExpectFlag = "true or false";
constexpr std::string_view kExpectArray = "an array";
constexpr std::string_view kExpectObject = "an object";

// The members of one event: a key, its type and the one member pointer of that type.
enum class MemberType : std::uint8_t { Text, Int64, Int8, Flag };

struct EventMember {
  std::string_view key;
  MemberType type = MemberType::Text;
  std::string Event::*text = nullptr;
  std::int64_t Event::*int64 = nullptr;
  std::int8_t Event::*int8 = nullptr;
  bool Event::*flag = nullptr;
};

constexpr EventMember text(std::string_view key, std::string Event::*m) {
  return {key, MemberType::Text, m};
}
constexpr EventMember int64(std::string_view key, std::int64_t Event::*m) {
  return {key, MemberType::Int64, nullptr, m};
}
constexpr EventMember int8(std::string_view key, std::int8_t Event::*m) {
  return {key, MemberType::Int8, nullptr, nullptr, m};
}
constexpr EventMember flag(std::string_view key, bool Event::*m) {
  return {key, MemberType::Flag, nullptr, nullptr, nullptr, m};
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

constexpr std::array<Key, 1> kEventsKeys = {{{"events"}}};

constexpr std::array<Key, 2> kTokensKeys = {{{"access_token"}, {"refresh_token"}}};

constexpr std::array<Key, 2> kStatusData = {{{"status"}, {"data"}}};
constexpr std::array<Key, 3> kErrorKeys = {{{"status"}, {"message"}, {"code"}}};

std::string eventPath(std::size_t index, std::string_view key) {
  std::string path = "data.events[";
  path += std::to_string(index);
  path += "].";
  path += key;
  return path;
}

void resetEvent(Event& ev) {
  for (const EventMember& m : kEventMembers) {
    switch (m.type) {
      case MemberType::Text:
        (ev.*m.text).clear();  // keeps its capacity for the next event
        break;
      case MemberType::Int64:
        ev.*m.int64 = 0;
        break;
      case MemberType::Int8:
        ev.*m.int8 = 0;
        break;
      case MemberType::Flag:
        ev.*m.flag = false;
        break;
    }
  }
}

using Kind = JsonReader::Kind;

// The outcome of reading one typed value.
enum class Read { Ok, WrongType, Broken };

Read readTextValue(JsonReader& r, std::string* out) {
  switch (r.peek()) {
    case Kind::Null:
      return r.readLiteral("null") ? Read::Ok : Read::Broken;
    case Kind::String:
      return r.readString(out) ? Read::Ok : Read::Broken;
    default:
      return Read::WrongType;
  }
}

// Fractions, exponents and integers beyond the 64-bit range are the wrong type here.
Read readIntValue(JsonReader& r, std::int64_t min, std::int64_t max, std::int64_t* out) {
  switch (r.peek()) {
    case Kind::Null:
      return r.readLiteral("null") ? Read::Ok : Read::Broken;
    case Kind::Number: {
      std::int64_t v = 0;
      const auto n = r.readNumber(v);
      if (n == JsonReader::Number::Invalid) return Read::Broken;
      if (n != JsonReader::Number::Int64 || v < min || v > max) return Read::WrongType;
      if (out) *out = v;
      return Read::Ok;
    }
    default:
      return Read::WrongType;
  }
}

Read readFlagValue(JsonReader& r, bool* out) {
  const Kind k = r.peek();
  if (k == Kind::Null) return r.readLiteral("null") ? Read::Ok : Read::Broken;
  if (k != Kind::True && k != Kind::False) return Read::WrongType;
  if (!r.readLiteral(k == Kind::True ? "true" : "false")) return Read::Broken;
  if (out) *out = k == Kind::True;
  return Read::Ok;
}

std::unexpected<Error> syntaxError(const JsonReader& r, std::string_view body) {
  if (r.offset() >= body.size())
    return fail("invalid JSON: the answer ends early", ErrorKind::Decode);
  return fail("invalid JSON: unexpected text at byte " + std::to_string(r.offset()),
              ErrorKind::Decode);
}

Result<void> skipMember(JsonReader& r, std::string_view body) {
  if (!r.skipValue()) return syntaxError(r, body);
  return {};
}

Result<void> readTextMember(JsonReader& r, std::string_view body, std::string& out,
                            std::string_view path) {
  switch (readTextValue(r, &out)) {
    case Read::Ok:
      return {};
    case Read::WrongType:
      return typeError(std::string(path), kExpectString);
    case Read::Broken:
      break;
  }
  return syntaxError(r, body);
}

// Walks the members of the object that comes next, calling member(key) with the reader at each
// value; member reads or skips that value. key lives in the text or in scratch, so it is good
// only until the next key is read.
template <class Member>
Result<void> readMembers(JsonReader& r, std::string_view body, std::string& scratch,
                         Member&& member) {
  if (!r.consume('{')) return syntaxError(r, body);
  if (r.consume('}')) return {};
  std::string_view key;
  do {
    if (!r.readKey(key, scratch) || !r.consume(':')) return syntaxError(r, body);
    if (auto d = member(key); !d) return d;
  } while (r.consume(','));
  if (!r.consume('}')) return syntaxError(r, body);
  return {};
}

// A whole answer: an object whose members go to member, or null, which decodes to nothing;
// anything else is refused. Only white space may follow it.
template <class Member>
Result<void> readAnswer(JsonReader& r, std::string_view body, std::string& scratch,
                        Member&& member) {
  switch (r.peek()) {
    case Kind::Object:
      if (auto d = readMembers(r, body, scratch, member); !d) return d;
      break;
    case Kind::Null:
      if (!r.readLiteral("null")) return syntaxError(r, body);
      break;
    default:
      if (!r.skipValue() || !r.atEnd()) return syntaxError(r, body);
      return fail("answer: expected an object", ErrorKind::Decode);
  }
  if (!r.atEnd()) return syntaxError(r, body);
  return {};
}

// The reading stops at the first wrong type, but a syntax error further on is the one told: a
// broken answer reads as broken whatever its first members hold.
Result<void> syntaxFirst(Result<void> decoded, const JsonReader& r, std::string_view body) {
  if (decoded || r.failed()) return decoded;
  JsonReader syntax(body);
  if (!syntax.skipValue() || !syntax.atEnd()) return syntaxError(syntax, body);
  return decoded;
}

// One walk over an event answer. The checking walk (no sink) fills nothing but the status and
// counts the "events" lists; the forwarding walk hands out each event of the list that counts
// (the last one: a repeated key's later value wins) through one reused record.
struct AnswerWalk {
  AnswerWalk(std::string_view text, JsonReader reader, const EventSink* to, Event* record,
             std::string* statusWord)
      : body(text), r(reader), sink(to), event(record), status(statusWord) {}

  std::string_view body;
  JsonReader r;
  const EventSink* sink = nullptr;
  Event* event = nullptr;
  std::string* status = nullptr;
  std::size_t lists = 0;   // "events" lists met so far
  std::size_t chosen = 0;  // the list to forward
  bool stopped = false;    // the sink asked for no more events
  std::string_view key;
  std::string keyScratch;

  std::unexpected<Error> broken() const { return syntaxError(r, body); }

  Result<void> decodeEvent(std::size_t index, Event* ev) {
    std::size_t expected = 0;
    r.consume('{');
    if (r.consume('}')) return {};
    do {
      // The API sends the members in record order: the next one is matched where it stands, and
      // text, most members, is read in one step when it is plain.
      if (expected < kEventMembers.size() && kEventMembers[expected].type == MemberType::Text &&
          r.readPlainTextMember(kEventMembers[expected].key,
                                ev ? &(ev->*kEventMembers[expected].text) : nullptr)) {
        ++expected;
        continue;
      }
      std::size_t m = expected;
      if (expected >= kEventMembers.size() || !r.consumeKey(kEventMembers[expected].key)) {
        if (!r.readKey(key, keyScratch) || !r.consume(':')) return broken();
        m = matchKey(key, kEventMembers, expected);
      }
      if (m == kNoMatch) {
        if (!r.skipValue()) return broken();
        continue;
      }
      expected = m + 1;
      const EventMember& d = kEventMembers[m];
      Read got;
      std::string_view want;
      switch (d.type) {
        case MemberType::Text:
          got = readTextValue(r, ev ? &(ev->*d.text) : nullptr);
          want = kExpectString;
          break;
        case MemberType::Int64:
          got = readIntValue(r, INT64_MIN, INT64_MAX, ev ? &(ev->*d.int64) : nullptr);
          want = kExpectInt64;
          break;
        case MemberType::Int8: {
          std::int64_t wide = ev ? ev->*d.int8 : 0;  // null leaves the member as it is
          got = readIntValue(r, -128, 127, &wide);
          if (got == Read::Ok && ev) ev->*d.int8 = static_cast<std::int8_t>(wide);
          want = kExpectInt8;
          break;
        }
        case MemberType::Flag:
          got = readFlagValue(r, ev ? &(ev->*d.flag) : nullptr);
          want = kExpectFlag;
          break;
      }
      if (got == Read::Broken) return broken();
      if (got == Read::WrongType) return typeError(eventPath(index, d.key), want);
    } while (r.consume(','));
    if (!r.consume('}')) return broken();
    return {};
  }

  Result<void> decodeEventList() {
    const Kind k = r.peek();
    if (k == Kind::Null) {
      ++lists;
      return r.readLiteral("null") ? Result<void>{} : broken();
    }
    if (k != Kind::Array) return typeError("data.events", kExpectArray);
    ++lists;
    const bool forwarding = sink && lists == chosen;
    if (sink && !forwarding) return r.skipValue() ? Result<void>{} : broken();
    r.consume('[');
    if (r.consume(']')) return {};
    std::size_t index = 0;
    do {
      const Kind item = r.peek();
      if (item != Kind::Null && item != Kind::Object) {
        if (item == Kind::Invalid) return broken();
        return typeError("data.events[" + std::to_string(index) + "]", kExpectObject);
      }
      const bool handOut = forwarding && !stopped;
      if (handOut) resetEvent(*event);
      if (item == Kind::Null) {
        if (!r.readLiteral("null")) return broken();  // a null event stays a zero event
      } else if (auto d = decodeEvent(index, handOut ? event : nullptr); !d) {
        return d;
      }
      if (handOut && !(*sink)(*event)) stopped = true;
      ++index;
    } while (r.consume(','));
    if (!r.consume(']')) return broken();
    return {};
  }

  Result<void> decodeData() {
    const Kind k = r.peek();
    if (k == Kind::Null) return r.readLiteral("null") ? Result<void>{} : broken();
    if (k != Kind::Object) return typeError("data", kExpectObject);
    return readMembers(r, body, keyScratch, [&](std::string_view key) {
      return matchKey(key, kEventsKeys, 0) == 0 ? decodeEventList() : skipMember(r, body);
    });
  }

  Result<void> decodeAnswer() {
    return readAnswer(r, body, keyScratch, [&](std::string_view key) -> Result<void> {
      switch (matchKey(key, kStatusData, 0)) {
        case 0:
          switch (readTextValue(r, status)) {
            case Read::Ok:
              return {};
            case Read::WrongType:
              return typeError("status", kExpectString);
            case Read::Broken:
              return broken();
          }
          return {};
        case 1:
          return decodeData();
        default:
          return skipMember(r, body);
      }
    });
  }
};

// The tokens of a sign-in or refresh answer. A repeated "data" fills the same record, so a
// later token wins and one it leaves out keeps the earlier value.
Result<void> readTokens(JsonReader& r, std::string_view body, std::string& scratch,
                        Tokens& tokens) {
  const Kind k = r.peek();
  if (k == Kind::Null) return r.readLiteral("null") ? Result<void>{} : syntaxError(r, body);
  if (k != Kind::Object) return typeError("data", kExpectObject);
  return readMembers(r, body, scratch, [&](std::string_view key) {
    switch (matchKey(key, kTokensKeys, 0)) {
      case 0:
        return readTextMember(r, body, tokens.AccessToken, "data.access_token");
      case 1:
        return readTextMember(r, body, tokens.RefreshToken, "data.refresh_token");
      default:
        return skipMember(r, body);
    }
  });
}

}  // namespace

Result<LoginResult> decodeLoginResult(std::string_view body) {
  LoginResult result;
  JsonReader r(body);
  std::string scratch;
  auto decoded = readAnswer(r, body, scratch, [&](std::string_view key) {
    switch (matchKey(key, kStatusData, 0)) {
      case 0:
        return readTextMember(r, body, result.Status, "status");
      case 1:
        return readTokens(r, body, scratch, result.Data);
      default:
        return skipMember(r, body);
    }
  });
  if (auto d = syntaxFirst(std::move(decoded), r, body); !d) {
    return std::unexpected(std::move(d.error()));
  }
  return result;
}

Result<APIError> decodeAPIError(std::string_view body) {
  APIError result;
  JsonReader r(body);
  std::string scratch;
  auto decoded = readAnswer(r, body, scratch, [&](std::string_view key) {
    const std::size_t m = matchKey(key, kErrorKeys, 0);
    std::string* target = m == 0   ? &result.Status
                          : m == 1 ? &result.Message
                          : m == 2 ? &result.Code
                                   : nullptr;
    if (!target) return skipMember(r, body);
    return readTextMember(r, body, *target, kErrorKeys[m].key);
  });
  if (auto d = syntaxFirst(std::move(decoded), r, body); !d) {
    return std::unexpected(std::move(d.error()));
  }
  return result;
}

Result<void> decodeEventAnswer(std::string_view body, const EventSink& sink, std::string* status) {
  AnswerWalk check{body, JsonReader(body), nullptr, nullptr, status};
  if (auto r = syntaxFirst(check.decodeAnswer(), check.r, body); !r) return r;
  if (check.lists == 0) return {};
  Event event;
  AnswerWalk forward{body, JsonReader(body), &sink, &event, nullptr};
  forward.chosen = check.lists;
  return forward.decodeAnswer();
}

Result<EventResult> decodeEventResult(std::string_view body) {
  EventResult result;
  auto decoded = decodeEventAnswer(
      body,
      [&](const Event& e) {
        result.Data.Events.push_back(e);
        return true;
      },
      &result.Status);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return result;
}

}  // namespace kestrune
