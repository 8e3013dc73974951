/*
 * Checks the text forms of a TimeValue, rfc3339 and timeText, and the monotonic suffix against
 * literal strings. Values are built through at() and formatted both ways, since the two forms
 * treat the fraction and the zone name differently. Tests of ZoneKind::Local set TZ before they
 * format, because the expected text depends on it.
 */
#include "util/time_format.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/berlin_tz.hpp"
#include "support/scoped_env.hpp"

namespace kestrune {
namespace {

using testing::ScopedEnv;

// These two instants lie on either side of Berlin's clock change, so the local cases expect +02:00
// for one and +01:00 for the other. The winter one is a second before midnight UTC, so its local
// form also moves to the next date.
constexpr std::int64_t kSummer = 1629447330;  // 2021-08-20T08:15:30Z
constexpr std::int64_t kWinter = 1609891199;  // 2021-01-05T23:59:59Z

// The offset counts minutes east of UTC: the Fixed case with -270 expects -04:30, as 4 * 60 + 30 =
// 270.
TimeValue at(std::int64_t secs, std::int32_t nanos, ZoneKind zone, std::int16_t offset = 0) {
  return TimeValue{secs, nanos, zone, offset};
}

struct TimeCase {
  TimeValue t;
  const char* rfc3339;
  const char* text;
};

TEST(TimeFormat, BothFormsInEachKindOfZone) {
  ScopedEnv tz("TZ", testing::kBerlinTz);
  const TimeCase cases[] = {
      {at(kSummer, 0, ZoneKind::Utc), "2021-08-20T08:15:30Z", "2021-08-20 08:15:30 +0000 UTC"},
      {at(kSummer, 0, ZoneKind::Local), "2021-08-20T10:15:30+02:00",
       "2021-08-20 10:15:30 +0200 CEST"},
      {at(kWinter, 0, ZoneKind::Local), "2021-01-06T00:59:59+01:00",
       "2021-01-06 00:59:59 +0100 CET"},
      // The fraction shows only in the text form, trailing zeros removed.
      {at(kSummer, 500'000'000, ZoneKind::Utc), "2021-08-20T08:15:30Z",
       "2021-08-20 08:15:30.5 +0000 UTC"},
      {at(kSummer, 1, ZoneKind::Utc), "2021-08-20T08:15:30Z",
       "2021-08-20 08:15:30.000000001 +0000 UTC"},
      {at(kSummer, 120'034'000, ZoneKind::Utc), "2021-08-20T08:15:30Z",
       "2021-08-20 08:15:30.120034 +0000 UTC"},
      // A fixed zone has no abbreviation: the offset is shown again.
      {at(kSummer, 0, ZoneKind::Fixed, -270), "2021-08-20T03:45:30-04:30",
       "2021-08-20 03:45:30 -0430 -0430"},
      {at(kSummer, 0, ZoneKind::Fixed, 0), "2021-08-20T08:15:30Z",
       "2021-08-20 08:15:30 +0000 +0000"},
      // The zero time and the day before the epoch.
      {TimeValue{}, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC"},
      {at(-1, 0, ZoneKind::Utc), "1969-12-31T23:59:59Z", "1969-12-31 23:59:59 +0000 UTC"},
      {at(951782400, 0, ZoneKind::Utc), "2000-02-29T00:00:00Z", "2000-02-29 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339(c.t), c.rfc3339) << c.text;
    EXPECT_EQ(timeText(c.t), c.text) << c.rfc3339;
  }
}

// Zones whose data names them by number keep that name as given (Asia/Dubai is "+04").
TEST(TimeFormat, LocalZoneShowsANumericAbbreviationAsGiven) {
  // A POSIX TZ string gives the hours to add to local time to reach UTC, so its sign is the
  // reverse of the name's: "<+04>-4" is a zone called +04 that lies four hours east.
  const struct {
    const char* tz;
    const char* text;
    const char* rfc3339;
  } cases[] = {
      {"<+04>-4", "2021-08-20 12:15:30 +0400 +04", "2021-08-20T12:15:30+04:00"},
      {"<-03>3", "2021-08-20 05:15:30 -0300 -03", "2021-08-20T05:15:30-03:00"},
      {"<+0530>-5:30", "2021-08-20 13:45:30 +0530 +0530", "2021-08-20T13:45:30+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(timeText(at(kSummer, 0, ZoneKind::Local)), c.text);
    EXPECT_EQ(rfc3339(at(kSummer, 0, ZoneKind::Local)), c.rfc3339);
  }
  // This case needs the system's zone files, which a host may lack, so it runs only where the file
  // exists.
  if (std::filesystem::exists("/usr/share/zoneinfo/Asia/Dubai")) {
    ScopedEnv tz("TZ", "Asia/Dubai");
    EXPECT_EQ(timeText(at(kSummer, 0, ZoneKind::Local)), "2021-08-20 12:15:30 +0400 +04");
  }
}

TEST(TimeFormat, LocalUtcZoneWritesZ) {
  ScopedEnv tz("TZ", "UTC0");
  EXPECT_EQ(rfc3339(at(kSummer, 0, ZoneKind::Local)), "2021-08-20T08:15:30Z");
  EXPECT_EQ(timeText(at(kSummer, 0, ZoneKind::Local)), "2021-08-20 08:15:30 +0000 UTC");
}

TEST(TimeFormat, MonotonicSuffix) {
  // The fraction is always nine digits here, unlike in timeText: 12'000'345'678 ns is 12 s and
  // 345'678 ns, written 12.000345678, and zero keeps all its zeros.
  const std::pair<std::int64_t, const char*> cases[] = {
      {12'000'345'678, " m=+12.000345678"},
      {0, " m=+0.000000000"},
      {999'999'999, " m=+0.999999999"},
      {86'400'000'000'001, " m=+86400.000000001"},
  };
  for (const auto& [ns, want] : cases) {
    std::string out;
    appendMonotonicSuffix(out, std::chrono::nanoseconds(ns));
    EXPECT_EQ(out, want);
  }
}

TEST(TimeFormat, ExtremeValuesDoNotOverflow) {
  // Hostile input may carry any number; the result is nonsense but well-formed text.
  for (std::int64_t s : {INT64_MIN, INT64_MAX}) {
    // An offset of 32767 minutes is 1'966'020 seconds, so adding it to INT64_MAX as plain signed
    // arithmetic would overflow.
    const TimeValue t = at(s, 999'999'999, ZoneKind::Fixed, 32767);
    EXPECT_FALSE(rfc3339(t).empty());
    EXPECT_FALSE(timeText(t).empty());
  }
}

}  // namespace
}  // namespace kestrune
