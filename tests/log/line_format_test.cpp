/*
 * Pins the exact bytes that the text, console and JSON formatters write for a record, down to the
 * final line feed. Each case builds a Record by hand, formats it into an empty string and compares
 * the whole line. Cases that print a local time set TZ first; console lines show the seconds of
 * the monotonic field instead.
 */
#include "log/line_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/berlin_tz.hpp"
#include "support/scoped_env.hpp"

namespace kestrune {
namespace {

using testing::ScopedEnv;

// 2021-08-20T08:15:30Z, shown in the local zone as a record's time is.
constexpr TimeValue kRecordTime{1629447330, 250'000'000, ZoneKind::Local, 120};

// The keys are set out of sorted order, so that sorted and kept order give different lines, and
// the key level collides with the line's own level.
Record eventRecord() {
  Record r;
  r.level = Level::Info;
  r.message = "Rogue AP detected";
  r.time = kRecordTime;
  r.monotonic = std::chrono::nanoseconds(12'000'345'678);
  r.fields.set("severity", std::int64_t{5});
  r.fields.set("client_label", std::string());
  r.fields.set("ssid", std::string("Guest Wi-Fi"));
  r.fields.set("on_network", true);
  r.fields.set("level", std::string("x"));
  r.fields.set("err", Error{"boom: x"});
  r.fields.set("StartDate", TimeValue{1629447330, 500'000'000, ZoneKind::Utc, 0});
  return r;
}

std::string text(const Record& r, TextSettings s) {
  std::string out;
  formatText(r, s, out);
  return out;
}

// Sorting goes by byte: the capital S of StartDate comes before the lower-case keys, and the
// colliding level is sorted under its new name, between err and on_network. The record's own 250
// ms are dropped.
TEST(TextFormat, DefaultSettingsSortAndStampTheLine) {
  ScopedEnv tz("TZ", testing::kBerlinTz);
  EXPECT_EQ(text(eventRecord(), TextSettings::defaults()),
            R"(time="2021-08-20T10:15:30+02:00" level=info msg="Rogue AP detected" )"
            R"(StartDate="2021-08-20 08:15:30.5 +0000 UTC" client_label= err="boom: x" )"
            R"(fields.level=x on_network=true severity=5 ssid="Guest Wi-Fi")"
            "\n");
}

// These settings write no time, so TZ need not be set. An empty value gets quotes here, where the
// default settings leave nothing after the equals sign.
TEST(TextFormat, EventLogSettingsKeepFieldOrderAndQuoteEmpty) {
  EXPECT_EQ(text(eventRecord(), TextSettings::eventLog()),
            R"(level=info msg="Rogue AP detected" severity=5 client_label="" )"
            R"(ssid="Guest Wi-Fi" on_network=true fields.level=x err="boom: x" )"
            R"(StartDate="2021-08-20 08:15:30.5 +0000 UTC")"
            "\n");
}

// An empty message drops the whole msg key. The second message has no space but is still quoted
// for its punctuation.
TEST(TextFormat, EmptyMessageAndNoFieldsLeaveNoTrailingSpace) {
  Record r;
  r.level = Level::Warning;
  EXPECT_EQ(text(r, TextSettings::eventLog()), "level=warning\n");
  r.level = static_cast<Level>(9);
  r.message = "CEF:0|Quillon|x";
  EXPECT_EQ(text(r, TextSettings::eventLog()), "level=unknown msg=\"CEF:0|Quillon|x\"\n");
}

// The field msg moves to fields.msg, which already holds "old"; the moved value wins and the key
// appears once. The field time moves too, though these settings write no time of their own.
TEST(TextFormat, MovedFieldReplacesAFieldAlreadyUnderItsKey) {
  Record r;
  r.message = "m";
  r.fields.set("fields.msg", std::string("old"));
  r.fields.set("msg", std::string("new"));
  r.fields.set("time", std::int64_t{1});
  EXPECT_EQ(text(r, TextSettings::eventLog()), "level=info msg=m fields.msg=new fields.time=1\n");
}

// The 12.0003 s of the monotonic field print as 0012. The message has 17 characters and gets 27
// spaces, which fills it to 44.
TEST(ConsoleFormat, ColouredLevelSecondsPaddedMessageSortedFields) {
  Record r = eventRecord();
  r.fields.clear();
  r.fields.set("ssid", std::string("Guest Wi-Fi"));
  r.fields.set("error", Error{""});
  std::string out;
  formatConsole(r, out);
  EXPECT_EQ(out, "\x1b[36mINFO\x1b[0m[0012] Rogue AP detected" + std::string(27, ' ') + " " +
                     " \x1b[36merror\x1b[0m=" + " \x1b[36mssid\x1b[0m=\"Guest Wi-Fi\"\n");
}

// Level names are cut to four letters, and seconds are filled to four digits. Padding counts
// characters, not bytes: the Trace message is 3 characters in 5 bytes and gets 41 spaces.
TEST(ConsoleFormat, ColoursPaddingAndTrailingLineFeed) {
  struct Case {
    Level level;
    std::string message;
    std::int64_t seconds;
    std::string want;
  };
  const std::string longMessage(50, 'x');
  const Case cases[] = {
      {Level::Panic, "a", 0, "\x1b[31mPANI\x1b[0m[0000] a" + std::string(43, ' ') + " \n"},
      {Level::Error, "a\n", 7, "\x1b[31mERRO\x1b[0m[0007] a" + std::string(43, ' ') + " \n"},
      {Level::Warning, "", 12345, "\x1b[33mWARN\x1b[0m[12345] " + std::string(44, ' ') + " \n"},
      {Level::Debug, longMessage, 1, "\x1b[37mDEBU\x1b[0m[0001] " + longMessage + " \n"},
      {Level::Trace, "\u00e9t\u00e9", 1,
       "\x1b[37mTRAC\x1b[0m[0001] \u00e9t\u00e9" + std::string(41, ' ') + " \n"},
      {static_cast<Level>(7), "a b", 1,
       "\x1b[36mUNKN\x1b[0m[0001] a b" + std::string(41, ' ') + " \n"},
  };
  for (const auto& c : cases) {
    Record r;
    r.level = c.level;
    r.message = c.message;
    // The extra 999 ms show that seconds are cut, not rounded: 0.999 s prints as 0000.
    r.monotonic = std::chrono::seconds(c.seconds) + std::chrono::milliseconds(999);
    std::string out;
    formatConsole(r, out);
    EXPECT_EQ(out, c.want) << c.message;
  }
}

// The field time is sorted as fields.time, between error and level. Both times lose their fraction
// here, 250 ms and 5 ns.
TEST(JsonFormat, MembersInByteOrderWithKinds) {
  ScopedEnv tz("TZ", testing::kBerlinTz);
  Record r;
  r.time = kRecordTime;
  r.fields.set("severity", std::int64_t{-3});
  r.fields.set("Zeta", std::string("<b>&"));
  r.fields.set("ok", false);
  r.fields.set("error", Error{"refused", ErrorKind::Net});
  r.fields.set("time", std::string("shadow"));
  r.fields.set("StartDate", TimeValue{1629447330, 5, ZoneKind::Utc, 0});
  std::string out;
  formatJson(r, out);
  EXPECT_EQ(out,
            R"({"StartDate":"2021-08-20T08:15:30Z","Zeta":"\u003cb\u003e\u0026","error":"refused",)"
            R"("fields.time":"shadow","level":"info","msg":"","ok":false,"severity":-3,)"
            R"("time":"2021-08-20T10:15:30+02:00"})"
            "\n");
}

// Records of many key sets, mixed as event kinds are, more of them than the formatter keeps the
// order and written keys of: each line stays the one its keys give.
TEST(JsonFormat, MixedKeySetsEachKeepTheirOwnOrderAndKeys) {
  ScopedEnv tz("TZ", testing::kBerlinTz);
  constexpr int kShapes = 13;
  std::vector<Record> records(kShapes);
  std::vector<std::string> want(kShapes);
  for (int s = 0; s < kShapes; ++s) {
    // The "s" key makes each of the 13 sets distinct while the others recur. Shape 3 has z0,
    // common, s3, A1, mid, which is then reversed because 3 is odd.
    std::vector<std::string> keys = {"z" + std::to_string(s % 3), "common", "s" + std::to_string(s),
                                     "A" + std::to_string(s * 7 % 5), "mid"};
    if (s % 2) std::reverse(keys.begin(), keys.end());  // same keys, another sequence
    // The map sorts its keys by byte, which gives the expected order independently of the
    // formatter.
    std::map<std::string, std::string> members = {
        {"level", R"("info")"}, {"msg", R"("")"}, {"time", R"("2021-08-20T10:15:30+02:00")"}};
    Record& r = records[static_cast<std::size_t>(s)];
    r.time = kRecordTime;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      r.fields.set(keys[i], static_cast<std::int64_t>(i));
      members[keys[i]] = std::to_string(i);
    }
    std::string& line = want[static_cast<std::size_t>(s)];
    for (const auto& [key, value] : members)
      line += (line.empty() ? "{\"" : ",\"") + key + "\":" + value;
    line += "}\n";
  }
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < kShapes; ++i) {
      // 5 and 13 share no factor, so each round visits every shape once, in jumps: round 0 goes 0,
      // 5, 10, 2 and so on.
      const auto s = static_cast<std::size_t>((i * 5 + round) % kShapes);
      std::string out;
      formatJson(records[s], out);
      EXPECT_EQ(out, want[s]) << "shape " << s << ", round " << round;
    }
  }
}

// Invalid UTF-8 becomes one replacement per byte, so 0xff and the two bytes of the cut sequence
// give three. Byte 0x7f passes unchanged.
TEST(JsonFormat, StringEscaping) {
  const std::pair<std::string, const char*> cases[] = {
      {R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\xff\xe2\x82", R"("\ufffd\ufffd\ufffd")"},
      {"caf\u00e9 \U0001F600 \x7f", "\"caf\u00e9 \U0001F600 \x7f\""},
  };
  for (const auto& [msg, want] : cases) {
    Record r;
    r.message = msg;
    r.time = TimeValue{0, 0, ZoneKind::Utc, 0};
    std::string out;
    formatJson(r, out);
    EXPECT_EQ(out, std::string(R"({"level":"info","msg":)") + want +
                       R"(,"time":"1970-01-01T00:00:00Z"})" + "\n");
  }
}

}  // namespace
}  // namespace kestrune
