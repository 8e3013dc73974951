/*
 * Pins down how JSON answers become events, login tokens and API errors, by feeding literal bodies
 * to the decoders and comparing the records, statuses or error texts that come back. Small helpers
 * build event bodies, and one collects what the streaming decoder passes to its callback. The
 * event list decoder, the callback decoder and the two envelope decoders are held to shared rules:
 * keys match regardless of case, unknown keys are skipped, and null leaves a member as it was.
 * Broken syntax anywhere in the body outranks a wrong type found earlier. Most tests loop over
 * tables of cases, so a new rule usually needs just another row.
 */
#include "api/json_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrune {
namespace {

// Pastes the text in unchecked, so callers can pass null, an object or cut-off JSON as well as an
// array. The two closing braces are added regardless: a list ending in {"id":"cut" gets its event
// closed by the first brace, and the second then meets an open array.
std::string eventAnswer(const std::string& eventsJson) {
  return R"({"status":"success","data":{"events":)" + eventsJson + "}}";
}

// Covers text, 8-bit and 64-bit integers and a flag in one event, with both 64-bit limits and the
// 8-bit maximum as values. The second event shows that -0 is accepted as an integer.
TEST(DecodeEventResult, FillsEveryKindOfMember) {
  auto r = decodeEventResult(eventAnswer(
      R"([{"id":"e1","severity":-3,"client_risk_level":-9223372036854775808,)"
      R"("ap_trust_level":9223372036854775807,"bluetooth_ble":true,"celltower_threat_level":127,)"
      R"("summary":"caf\u00e9 \ud83d\ude00 \"q\"","timestamp":"2021-06-01T12:00:00Z"},)"
      R"({"id":"e2","severity":-0}])"));
  // The streamed r.error() is evaluated only when the assertion fails, so a successful result is
  // never asked for its error.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Status, "success");
  ASSERT_EQ(r->Data.Events.size(), 2u);
  const Event& e = r->Data.Events[0];
  EXPECT_EQ(e.Id, "e1");
  EXPECT_EQ(e.Severity, -3);
  EXPECT_EQ(e.ClientRiskLevel, INT64_MIN);
  EXPECT_EQ(e.APTrustLevel, INT64_MAX);
  EXPECT_TRUE(e.BTBLE);
  EXPECT_EQ(e.CellTowerThreat, 127);
  // The raw string leaves the escapes for the decoder. The pair d83d, de00 joins as 0x10000 + 0x3D
  // * 0x400 + 0x200 = 0x1F600, which is the four bytes F0 9F 98 80 in UTF-8.
  EXPECT_EQ(e.Summary, "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"");
  EXPECT_EQ(e.Timestamp, "2021-06-01T12:00:00Z");
  EXPECT_EQ(r->Data.Events[1].Id, "e2");
}

TEST(DecodeEventResult, KeyMatchingNullsAndDuplicates) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantMAC;
    std::int8_t wantSeverity;
    std::size_t wantEvents;
  };
  // Keys that differ only in case name the same member, and the last one in the text wins:
  // client_mac then CLIENT_MAC gives "folded". A repeated events list starts afresh, so two events
  // followed by a list of one leave one. Members under an unknown key are not range checked, which
  // is why a nested severity of 200 passes.
  const Case cases[] = {
      {"events null", R"({"data":{"events":null}})", "", 0, 0},
      {"events missing", R"({"status":"ok","data":{}})", "", 0, 0},
      {"data null", R"({"data":null})", "", 0, 0},
      {"top-level null", "null", "", 0, 0},
      {"key differing in case", eventAnswer(R"([{"Client_MAC":"aa:bb"}])"), "aa:bb", 0, 1},
      {"exact match beats case-insensitive, wherever it is",
       eventAnswer(R"([{"client_mac":"exact","CLIENT_MAC":"folded"}])"), "folded", 0, 1},
      {"unknown keys skipped at every depth",
       R"({"x":[{"y":{}}],"data":{"more":{"a":[1,2.5,"z"]},"events":[)"
       R"({"nested":{"severity":200},"client_mac":"m","n":1e400,)"
       R"("big":123456789012345678901234}]}})",
       "m", 0, 1},
      // Unicode simple case folding: the long s folds to "s", the Kelvin sign only to "k".
      {"long s in a key", eventAnswer(R"([{"\u017FEVERITY":7}])"), "", 7, 1},
      {"folding character in the wrong place", eventAnswer(R"([{"\u212Aeverity":7}])"), "", 0, 1},
      {"dotted capital I is no i", eventAnswer(R"([{"\u0130D":"x","severity":2}])"), "", 2, 1},
      {"later duplicate wins", eventAnswer(R"([{"severity":1,"severity":9}])"), "", 9, 1},
      {"null keeps the earlier value", eventAnswer(R"([{"client_mac":"m","client_mac":null}])"),
       "m", 0, 1},
      {"later events list replaces the earlier",
       R"({"data":{"events":[{},{}],"events":[{"severity":4}]}})", "", 4, 1},
      {"null event is a zero event", eventAnswer("[null]"), "", 0, 1},
  };
  for (const auto& c : cases) {
    auto r = decodeEventResult(c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    ASSERT_EQ(r->Data.Events.size(), c.wantEvents) << c.name;
    // Without this, the reads of Events[0] below would go past the end of an empty vector.
    if (c.wantEvents == 0) continue;
    EXPECT_EQ(r->Data.Events[0].ClientMAC, c.wantMAC) << c.name;
    EXPECT_EQ(r->Data.Events[0].Severity, c.wantSeverity) << c.name;
  }
}

// Compares whole messages, so the path, the zero-based index and the stated range are all fixed.
// The path uses the decoder's own spelling of a key: "ID" in the body is reported as id. A problem
// with the outermost value is reported under the name answer.
TEST(DecodeEventResult, RefusesWrongTypesNamingThePath) {
  struct Case {
    std::string body;
    std::string want;  // the whole error text
  };
  // Three good events put the bad one at index 3, which shows that the index in the path counts
  // elements and is not a constant.
  const std::string ok = R"({"id":"ok"},{"id":"ok"},{"id":"ok"},)";
  // An integer must be written as one: 1e2 equals 100 and would fit in 8 bits, yet it is refused,
  // as is the quoted "3". 9223372036854775808 is one above the 64-bit maximum and must fail, not
  // wrap round.
  const Case cases[] = {
      {eventAnswer("[" + ok + R"({"severity":200}])"),
       "data.events[3].severity: expected an integer from -128 to 127"},
      {eventAnswer(R"([{"severity":2.5}])"),
       "data.events[0].severity: expected an integer from -128 to 127"},
      {eventAnswer(R"([{"severity":1e2}])"),
       "data.events[0].severity: expected an integer from -128 to 127"},
      {eventAnswer(R"([{"celltower_threat_level":-129}])"),
       "data.events[0].celltower_threat_level: expected an integer from -128 to 127"},
      {eventAnswer(R"([{"client_group":9223372036854775808}])"),
       "data.events[0].client_group: expected an integer from -9223372036854775808 to "
       "9223372036854775807"},
      {eventAnswer(R"([{"client_group":123456789012345678901234}])"),
       "data.events[0].client_group: expected an integer from -9223372036854775808 to "
       "9223372036854775807"},
      {eventAnswer(R"([{"ap_trust_level":"3"}])"),
       "data.events[0].ap_trust_level: expected an integer from -9223372036854775808 to "
       "9223372036854775807"},
      {eventAnswer(R"([{"ID":5}])"), "data.events[0].id: expected a string"},
      {eventAnswer(R"([{"bluetooth_ble":1}])"),
       "data.events[0].bluetooth_ble: expected true or false"},
      {eventAnswer(R"([{"id":"a"},"b"])"), "data.events[1]: expected an object"},
      {eventAnswer(R"({"0":{}})"), "data.events: expected an array"},
      {R"({"data":[]})", "data: expected an object"},
      {R"({"status":true})", "status: expected a string"},
      {"[]", "answer: expected an object"},
      {R"("text")", "answer: expected an object"},
      {"5", "answer: expected an object"},
  };
  for (const auto& c : cases) {
    auto r = decodeEventResult(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.want) << c.body;
    EXPECT_EQ(r.error().kind, ErrorKind::Decode);
  }
}

TEST(DecodeEventResult, RefusesBadSyntaxBeforeFillingAnything) {
  // Empty and blank bodies count as broken syntax, unlike the body null, which decodes to an empty
  // result. Text after the closing brace, a trailing comma, a raw control byte inside a string and
  // malformed numbers under an unknown key are refused too.
  const std::string cases[] = {
      "",
      "   ",
      R"({"data":{"events":[]}} x)",
      R"({"data":{"events":[]}}{})",
      R"({"data":{"events":[{"id":"a"}]})",
      R"({"data":{"events":[{"id":"a",}]}})",
      "{\"data\":{\"events\":[{\"id\":\"a\x01\"}]}}",
      "{\"data\":{\"events\":[]}}\xFF",
      R"({"n":01})",
      R"({"n":-})",
      R"({"n":1.})",
  };
  for (const auto& body : cases) {
    auto r = decodeEventResult(body);
    ASSERT_FALSE(r) << body;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the detail after it free.
    EXPECT_EQ(r.error().message.rfind("invalid JSON: ", 0), 0u) << r.error().message;
  }
}

TEST(DecodeEventResult, ReplacesInvalidUtf8AndLoneSurrogates) {
  struct Case {
    std::string json;  // inside the quotes of "summary"
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"cut\xE2\x82", "cut" + fffd + fffd},
      {"\xC0\xAF", fffd + fffd},
      {R"(\ud800)", fffd},
      {R"(\udc00x)", fffd + "x"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {R"(\\ud800)", "\\ud800"},
      {"\xFF\\\"", fffd + "\""},
  };
  for (const auto& c : cases) {
    // A number beyond every range in a skipped member changes nothing.
    for (const std::string extra : {"", R"(,"x":1e999)"}) {
      auto r = decodeEventResult(eventAnswer(R"([{"summary":")" + c.json + "\"" + extra + "}]"));
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      // There is no size check before this, so at() is used: it throws on an empty list where []
      // would be undefined.
      EXPECT_EQ(r->Data.Events.at(0).Summary, c.want) << c.json;
    }
  }
}

// The events an answer hands out one at a time, copied as they arrive.
struct Handed {
  std::vector<Event> events;
  Result<void> result;
};

// The callback accepts everything, so the vector holds all that the decoder was willing to hand
// out. A null status means the caller does not want the answer's status text.
Handed handOut(const std::string& body, std::string* status = nullptr) {
  Handed h;
  h.result = decodeEventAnswer(
      body,
      [&](const Event& e) {
        // This copies the event, so a later change to the record behind the reference cannot alter
        // what was collected.
        h.events.push_back(e);
        return true;
      },
      status);
  return h;
}

// n events, each a complete object, joined by commas.
std::string manyEvents(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // The comma goes before each event but the first, so the text has no trailing comma and
    // callers can append ",{...}" themselves. For n = 2 the ids are e0 and e1, without brackets;
    // for n = 0 the text is empty.
    if (i) out += ",";
    out +=
        R"({"id":"e)" + std::to_string(i) + R"(","severity":5,"timestamp":"2021-06-01T12:00:00Z"})";
  }
  return out;
}

// The fault sits behind a thousand good events in most rows, so a decoder that delivered events
// while still checking would be caught with events already handed out. Both syntax and types must
// therefore be checked to the end before the first call to the callback.
TEST(DecodeEventAnswer, AnAnswerThatFailsAnywhereHandsOutNoEvent) {
  const std::string thousand = manyEvents(1000);
  const std::pair<std::string, std::string> cases[] = {
      {eventAnswer("[" + thousand + R"(,{"id":"cut")"), "invalid JSON: "},
      {eventAnswer("[" + thousand + "]") + "x", "invalid JSON: "},
      {eventAnswer("[" + thousand + R"(,{"severity":300}])"),
       "data.events[1000].severity: expected an integer from -128 to 127"},
      {eventAnswer("[" + thousand + R"(,7])"), "data.events[1000]: expected an object"},
      // A wrong type early and broken syntax late: the syntax error is the one told.
      {eventAnswer(R"([{"severity":"x"},)" + thousand + ",]"), "invalid JSON: "},
  };
  for (const auto& [body, want] : cases) {
    const Handed h = handOut(body);
    ASSERT_FALSE(h.result) << want;
    EXPECT_EQ(h.result.error().message.rfind(want, 0), 0u) << h.result.error().message;
    EXPECT_TRUE(h.events.empty()) << want;
  }
  const Handed whole = handOut(eventAnswer("[" + thousand + "]"));
  ASSERT_TRUE(whole.result) << whole.result.error().message;
  ASSERT_EQ(whole.events.size(), 1000u);
  EXPECT_EQ(whole.events.front().Id, "e0");
  EXPECT_EQ(whole.events.back().Id, "e999");
  // A sink that asks for no more gets no more.
  int taken = 0;
  // Stopping early is not a failure, so the result is still a success. The callback returns true
  // for 1 and 2 and false for 3, so it is called exactly three times.
  EXPECT_TRUE(decodeEventAnswer(eventAnswer("[" + thousand + "]"),
                                [&](const Event&) { return ++taken < 3; }));
  EXPECT_EQ(taken, 3);
}

// The first event sets numbers, a flag and text, and the second sets nothing or just an id.
// Comparing the whole second event makes any value left over from the first show up. A new member
// of Event needs its key added here; a misspelt key is skipped silently and leaves its member
// untested.
TEST(DecodeEventAnswer, TheReusedRecordCarriesNothingIntoTheNextEvent) {
  // The object is left open on purpose: the loop adds the text members, each with a leading comma,
  // and the brace comes after it.
  std::string full = R"({"severity":-7,"client_risk_level":11,"client_group":12,)"
                     R"("ap_trust_level":13,"bluetooth_ble":true,"celltower_threat_level":14)";
  for (const char* key : {"id",
                          "detail",
                          "identifier",
                          "source",
                          "summary",
                          "timestamp",
                          "sensor_id",
                          "sensor_name",
                          "client_id",
                          "client_mac",
                          "client_label",
                          "client_group_name",
                          "client_tag_device",
                          "client_tag_vendor",
                          "client_tag_product",
                          "client_tag_location",
                          "client_market",
                          "ap_id",
                          "ap_bssid",
                          "ap_essid",
                          "ap_label",
                          "ap_trust_level_name",
                          "ap_tag_device",
                          "ap_tag_vendor",
                          "ap_tag_product",
                          "ap_tag_location",
                          "ap_market",
                          "bluetooth_id",
                          "bluetooth_address",
                          "bluetooth_market",
                          "bluetooth_tag_device",
                          "bluetooth_tag_vendor",
                          "bluetooth_tag_product",
                          "bluetooth_tag_location",
                          "celltower_id",
                          "celltower_cellid",
                          "celltower_mcc",
                          "celltower_mnc",
                          "celltower_carrier",
                          "celltower_rat"}) {
    full += R"(,")" + std::string(key) + R"(":"value of )" + key + R"( <&> caf\u00e9")";
  }
  full += "}";
  Event only_id;
  only_id.Id = "second";
  const std::pair<std::string, Event> second[] = {
      {"{}", Event{}}, {"null", Event{}}, {R"({"id":"second"})", only_id}};
  for (const auto& [json, want] : second) {
    const Handed h = handOut(eventAnswer("[" + full + "," + json + "]"));
    ASSERT_TRUE(h.result) << h.result.error().message;
    ASSERT_EQ(h.events.size(), 2u);
    // These checks prove that the first event really was filled; otherwise an empty second event
    // would say nothing about carrying over.
    EXPECT_EQ(h.events[0].CellTowerRAT, "value of celltower_rat <&> caf\xC3\xA9");
    EXPECT_EQ(h.events[0].CellTowerThreat, 14);
    EXPECT_TRUE(h.events[0].BTBLE);
    EXPECT_EQ(h.events[1], want) << json;
  }
}

TEST(DecodeLoginResult, TokensAndTheirErrors) {
  auto r = decodeLoginResult(
      R"({"status":"success","data":{"Access_Token":"a.b.c","refresh_token":"r","extra":[1]}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Status, "success");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(r->Data, (Tokens{"a.b.c", "r"}));

  auto bad = decodeLoginResult(R"({"data":{"access_token":1}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "data.access_token: expected a string");
  EXPECT_FALSE(decodeLoginResult(R"({"data":"x"})"));
  // A null answer succeeds with empty tokens, so success alone does not tell a caller that it
  // holds a token.
  auto empty = decodeLoginResult("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Data, Tokens{});
}

// A numeric code fails the whole decode rather than being turned into text, so the message beside
// it is not returned either.
TEST(DecodeAPIError, CodeMustBeText) {
  auto r = decodeAPIError(R"({"status":"error","message":"bad key","code":"E1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "error");
  EXPECT_EQ(r->Message, "bad key");
  EXPECT_EQ(r->Code, "E1");

  auto bad = decodeAPIError(R"({"status":"error","message":"bad key","code":401})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "code: expected a string");
}

// The sign-in and error envelopes are read by the same rules as the event answers.
TEST(DecodeEnvelopes, SameRulesAsTheEventAnswer) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string body;
    Tokens want;
    std::string wantStatus;
  };
  // A second data object merges into the first: access_token "a" survives while refresh_token
  // changes from "r" to "r2". This differs from a repeated events list, which replaces the earlier
  // one.
  const Case cases[] = {
      {"invalid UTF-8 and a lone surrogate become U+FFFD",
       "{\"data\":{\"access_token\":\"a\xFF\",\"refresh_token\":\"\\udc00r\"}}",
       {"a" + fffd, fffd + "r"},
       ""},
      {"later duplicate wins",
       R"({"status":"a","status":"b","data":{"access_token":"1","access_token":"2"}})",
       {"2", ""},
       "b"},
      {"a later data fills the same record",
       R"({"data":{"access_token":"a","refresh_token":"r"},"data":{"refresh_token":"r2"}})",
       {"a", "r2"},
       ""},
      {"null keeps the earlier value",
       R"({"status":"ok","status":null,"data":{"access_token":"a"},"data":null})",
       {"a", ""},
       "ok"},
      {"numbers beyond every range and deep nesting under skipped keys",
       R"({"n":123456789012345678901234,"x":1e999,"data":{"deep":[[[{"a":[]}]]],)"
       R"("refresh_token":"r"}})",
       {"", "r"},
       ""},
      {"white space around everything",
       " \r\n\t{ \"data\" : { \"access_token\" : \"a\" } } \n",
       {"a", ""},
       ""},
  };
  for (const auto& c : cases) {
    auto r = decodeLoginResult(c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->Data, c.want) << c.name;
    EXPECT_EQ(r->Status, c.wantStatus) << c.name;
  }

  // One string mixes an escape, decoded normally, with a stray raw byte, replaced by U+FFFD. A
  // null code leaves the text empty, where a number would be refused.
  auto message = decodeAPIError("{\"message\":\"caf\\u00e9 \xC0\",\"code\":null,\"x\":{}}");
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_EQ(message->Message, "caf\xC3\xA9 " + fffd);
  EXPECT_EQ(message->Code, "");
}

TEST(DecodeEnvelopes, RefusesBrokenSyntaxBeforeAWrongType) {
  // Nesting that is too deep is reported as a syntax error even though its brackets balance, as
  // the row with 1100 levels shows. An unknown escape such as \x is a syntax error as well.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid JSON: "},
      {R"({"status":"ok")", "invalid JSON: "},
      {R"({"status":"ok"} x)", "invalid JSON: "},
      {R"({"status":"ok",})", "invalid JSON: "},
      {R"({"status":"o\x"})", "invalid JSON: "},
      {R"({"data":{"access_token":"a"}}{})", "invalid JSON: "},
      {R"({"x":01,"status":"ok"})", "invalid JSON: "},
      {R"({"x":)" + std::string(1100, '[') + std::string(1100, ']') + "}", "invalid JSON: "},
      // A wrong type early, broken syntax late: the syntax error is the one told.
      {R"({"status":1,"data":{"access_token":"a",}})", "invalid JSON: "},
      {R"({"status":1,"data":{}})", "status: expected a string"},
      {R"({"data":[]})", "data: expected an object"},
      {R"({"data":{"refresh_token":{}}})", "data.refresh_token: expected a string"},
      {"[]", "answer: expected an object"},
      {R"("token")", "answer: expected an object"},
  };
  for (const auto& [body, want] : cases) {
    auto r = decodeLoginResult(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message.rfind(want, 0), 0u) << body << ": " << r.error().message;
    EXPECT_EQ(r.error().kind, ErrorKind::Decode);
  }
  // These texts are compared whole. In the last row message has the wrong type, but the missing
  // closing brace is what gets reported.
  const std::pair<std::string, std::string> errors[] = {
      {R"({"status":"error","message":)", "invalid JSON: the answer ends early"},
      {R"({"message":["m"]})", "message: expected a string"},
      {R"({"message":true,"code":"E1")", "invalid JSON: the answer ends early"},
  };
  for (const auto& [body, want] : errors) {
    auto r = decodeAPIError(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, want) << body;
  }
}

// The Kelvin sign takes three bytes in UTF-8 and k takes one, so keys cannot be ruled out by
// comparing byte lengths. It matches among upper-case and lower-case letters alike.
TEST(DecodeLoginResult, KelvinSignInAKeyMatchesK) {
  auto r = decodeLoginResult(R"({"data":{"ACCESS_TO\u212AEN":"a","refresh_to\u212aen":"r"}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Data.AccessToken, "a");
  EXPECT_EQ(r->Data.RefreshToken, "r");
}

TEST(DecodeEventResult, NestingUnderASkippedKeyIsLimitedTo1024Levels) {
  // The brackets balance at any depth and valid data follows them, so depth is the only reason for
  // a refusal.
  auto nested = [](std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') +
           R"(,"data":{"events":[]}})";
  };
  EXPECT_TRUE(decodeEventResult(nested(1000)));
  auto deep = decodeEventResult(nested(1100));
  ASSERT_FALSE(deep);
  // The text {"x": takes five bytes, so byte 1030, counted from one, is the 1025th opening
  // bracket.
  EXPECT_EQ(deep.error().message, "invalid JSON: nesting deeper than 1024 at byte 1030");
  auto very_deep = decodeEventResult(nested(100000));
  ASSERT_FALSE(very_deep);
  // The same message for 100000 levels shows that reading stops at the limit, however many
  // brackets follow.
  EXPECT_EQ(very_deep.error().message, deep.error().message);
}

// An answer that says "error" hands out none of the events it holds, whatever its status.
TEST(DecodeEventAnswer, AnAnswerSayingErrorHandsOutNoEvent) {
  std::string status;
  const Handed h =
      handOut(R"({"data":{"events":[{"id":"e1"}]},"status":"error","message":"m"})", &status);
  ASSERT_TRUE(h.result) << h.result.error().message;
  EXPECT_TRUE(h.events.empty());
  EXPECT_EQ(status, "error");
}

}  // namespace
}  // namespace kestrune
