// Priority numbers and the two message forms, byte for byte.
#include "outputs/syslog_message.hpp"

#include <gtest/gtest.h>

#include "outputs/syslog_priority.hpp"

namespace kestrune {
namespace {

// One table serves both kinds of name. Severities are 0 to 7 and fill the low three bits;
// facilities are multiples of 8, so LOG_LOCAL5 is 21 * 8 = 168. The values jump from 88 to 128
// because codes 12 to 15 have no name here.
TEST(SyslogPriority, FacilityAndSeverityNames) {
  const std::pair<std::string_view, int> cases[] = {
      {"LOG_EMERG", 0},
      {"LOG_ALERT", 1},
      {"LOG_CRIT", 2},
      {"LOG_ERR", 3},
      {"LOG_WARNING", 4},
      {"LOG_NOTICE", 5},
      {"LOG_INFO", 6},
      {"LOG_DEBUG", 7},
      {"LOG_KERN", 0},
      {"LOG_USER", 8},
      {"LOG_MAIL", 16},
      {"LOG_DAEMON", 24},
      {"LOG_AUTH", 32},
      {"LOG_SYSLOG", 40},
      {"LOG_LPR", 48},
      {"LOG_NEWS", 56},
      {"LOG_UUCP", 64},
      {"LOG_CRON", 72},
      {"LOG_AUTHPRIV", 80},
      {"LOG_FTP", 88},
      {"LOG_LOCAL0", 128},
      {"LOG_LOCAL1", 136},
      {"LOG_LOCAL2", 144},
      {"LOG_LOCAL3", 152},
      {"LOG_LOCAL4", 160},
      {"LOG_LOCAL5", 168},
      {"LOG_LOCAL6", 176},
      {"LOG_LOCAL7", 184},
      // Names match exactly: anything else is 7, facility 0.
      {"local5", 7},
      {"LOG_local5", 7},
      {"", 7},
      {"LOG_LOCAL8", 7},
      {" LOG_LOCAL5", 7},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(toPriority(name), value) << name;
}

// LOG_LOCAL5 with Info is 168 + 6 = 174. An unknown facility such as "local5" becomes 7, whose low
// three bits are dropped, leaving 0 + 6 = 6. Panic and Fatal share severity 2, hence 170 for both.
TEST(SyslogPriority, RecordPriorityIsFacilityBitsPlusSeverity) {
  struct Case {
    std::string_view facility;
    Level level;
    int want;
  };
  const Case cases[] = {
      {"LOG_LOCAL5", Level::Info, 174},
      {"LOG_LOCAL5", Level::Warning, 172},
      {"LOG_LOCAL5", Level::Panic, 170},
      {"LOG_LOCAL5", Level::Fatal, 170},
      {"LOG_LOCAL5", Level::Error, 171},
      {"LOG_LOCAL5", Level::Debug, 175},
      {"LOG_LOCAL0", Level::Info, 134},
      {"local5", Level::Info, 6},
      // A severity name's low bits are dropped, not added.
      {"LOG_DEBUG", Level::Error, 3},
      {"LOG_KERN", Level::Info, 6},
  };
  for (const auto& c : cases) {
    const auto severity = syslogSeverity(c.level);
    // Must stop the test when empty, because the next statement dereferences it.
    ASSERT_TRUE(severity) << levelName(c.level);
    EXPECT_EQ(messagePriority(toPriority(c.facility), *severity), c.want)
        << c.facility << " " << levelName(c.level);
  }
  // Trace has no syslog severity, and neither has a number outside the levels in the table: the
  // result is empty, not a default.
  EXPECT_FALSE(syslogSeverity(Level::Trace));
  EXPECT_FALSE(syslogSeverity(static_cast<Level>(9)));
}

TimeValue at(std::int64_t unix_seconds, std::int16_t offset_minutes) {
  TimeValue t;
  t.unix_seconds = unix_seconds;
  // Not zero, so that a form that printed fractions of a second would fail the comparison.
  t.nanos = 987654321;
  t.zone = ZoneKind::Fixed;
  t.offset_minutes = offset_minutes;
  return t;
}

TEST(SyslogMessage, NetworkAndLocalForms) {
  // The program name comes out as given, path included: neither form shortens it.
  const SyslogOrigin origin{"sensor-gw", "./bin/kestrune", 4242};
  // The line feed belongs to the line and stays the last byte of the message.
  const std::string line = "level=info msg=\"Rogue AP\" severity=5\n";
  struct Case {
    bool local;
    TimeValue now;
    std::string want;
  };
  // The offset moves the clock shown, not the instant: 08:15:30Z is 10:15:30 at +120 minutes and
  // 02:45:30 at -330. The last two cases are one second apart across a new year, so month, day and
  // padding all change.
  const Case cases[] = {
      // 2021-08-20T08:15:30Z shown at +02:00; no fraction of a second.
      {false, at(1629447330, 120),
       "<174>2021-08-20T10:15:30+02:00 sensor-gw ./bin/kestrune[4242]: " + line},
      {false, at(1629447330, 0),
       "<174>2021-08-20T08:15:30Z sensor-gw ./bin/kestrune[4242]: " + line},
      {false, at(1629447330, -330),
       "<174>2021-08-20T02:45:30-05:30 sensor-gw ./bin/kestrune[4242]: " + line},
      // The local socket: short stamp, day padded with a space, no host name.
      {true, at(1629447330, 120), "<174>Aug 20 10:15:30 ./bin/kestrune[4242]: " + line},
      {true, at(1609459199 + 1, 0), "<174>Jan  1 00:00:00 ./bin/kestrune[4242]: " + line},
      {true, at(1609459199, 0), "<174>Dec 31 23:59:59 ./bin/kestrune[4242]: " + line},
  };
  for (const auto& c : cases) {
    std::string out;
    if (c.local) {
      appendLocalMessage(out, 174, c.now, origin, line);
    } else {
      appendNetworkMessage(out, 174, c.now, origin, line);
    }
    EXPECT_EQ(out, c.want);
  }
}

// Names must match exactly, in case and without a trailing space, and the error quotes the
// rejected text.
TEST(SyslogFraming, NamesAndFrames) {
  EXPECT_EQ(parseSyslogFraming("lf"), SyslogFraming::Lf);
  EXPECT_EQ(parseSyslogFraming("octet-counted"), SyslogFraming::OctetCounted);
  for (const std::string_view bad : {"", "LF", "octet", "octet-counted "}) {
    const auto parsed = parseSyslogFraming(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message,
              "syslog.framing \"" + std::string(bad) + "\": use lf or octet-counted");
  }

  struct Case {
    SyslogFraming framing;
    std::string_view message;
    std::string_view want;
  };
  // "<174>" is 5 bytes, so "<174>x" counts 6. The accented letter takes two bytes in UTF-8: 5 + 3
  // + 2 = 10, for 9 characters. With the inner line feed it is 5 + 3 + 1 + 3 = 12.
  const Case cases[] = {
      {SyslogFraming::Lf, "<174>x\n", "<174>x\n"},
      // The length counts MSG without its final line feed, in bytes, not characters.
      {SyslogFraming::OctetCounted, "<174>x\n", "6 <174>x"},
      {SyslogFraming::OctetCounted, "<174>caf\xc3\xa9\n", "10 <174>caf\xc3\xa9"},
      // A line feed inside stays inside: the count, not the line feed, ends the message.
      {SyslogFraming::OctetCounted, "<174>one\ntwo\n", "12 <174>one\ntwo"},
  };
  // Starts with text already in place, so a function that overwrote its output would be caught.
  std::string out = "kept ";
  std::string want = "kept ";
  for (const auto& c : cases) {
    appendFramed(out, c.message, c.framing);  // appends: frames follow one another
    want += c.want;
  }
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace kestrune
