/*
 * Checks parseRfc3339 with tables of accepted and refused texts, in the strict form and in the
 * lenient one. An accepted text becomes seconds since 1970 in UTC, nanoseconds within that second,
 * and the zone as written. A refused one gives an error that quotes the text. Rows of the lenient
 * table are also given to the strict form, which must refuse them. Last, unixMillis is checked on
 * parsed values.
 */
#include "util/rfc3339.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

struct Good {
  const char* text;
  // The offset is already taken off: 12:00:00+02:00 and 10:00:00Z on the same day are both
  // 1622541600.
  std::int64_t unix_seconds;
  // Counts forward from unix_seconds even before 1970: a quarter second past 23:59:59 on the last
  // day of 1969 is second -1 plus 250000000.
  std::int32_t nanos;
  ZoneKind zone;
  // Minutes east of UTC, negative to the west: -05:30 is -(5 * 60 + 30) = -330.
  std::int16_t offset;
};

TEST(Rfc3339Test, ParsesValidForms) {
  // Digits past the ninth are cut, not rounded. 2000 is a leap year because 400 divides it, while
  // 1900 is refused in the next table. The last row falls in the year 10000 once its offset is
  // applied: 253402300799 + 1439 * 60 = 253402387139.
  const Good cases[] = {
      {"2021-06-01T10:00:00Z", 1622541600, 0, ZoneKind::Utc, 0},
      {"2021-06-01T12:00:00+02:00", 1622541600, 0, ZoneKind::Fixed, 120},
      {"2021-06-01T04:30:00-05:30", 1622541600, 0, ZoneKind::Fixed, -330},
      {"2021-06-01T10:00:00.5Z", 1622541600, 500000000, ZoneKind::Utc, 0},
      {"2021-06-01T10:00:00.123456789123Z", 1622541600, 123456789, ZoneKind::Utc, 0},
      {"1970-01-01T00:00:00Z", 0, 0, ZoneKind::Utc, 0},
      {"1969-12-31T23:59:59.25Z", -1, 250000000, ZoneKind::Utc, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, ZoneKind::Utc, 0},
      {"2000-02-29T23:59:59Z", 951868799, 0, ZoneKind::Utc, 0},
      {"0001-01-01T00:00:00Z", TimeValue::kZeroUnixSeconds, 0, ZoneKind::Utc, 0},
      {"9999-12-31T23:59:59-23:59", 253402387139, 0, ZoneKind::Fixed, -1439},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<TimeValue> t = parseRfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->zone, c.zone);
    EXPECT_EQ(t->offset_minutes, c.offset);
  }
}

TEST(Rfc3339Test, RefusesInvalidFormsNamingTheValue) {
  // The second text need only occur somewhere in the error. Byte positions count from 0, so the T
  // stands at 10 and the zone at 19 when there is no fraction.
  const std::pair<const char*, const char*> cases[] = {
      {"", "parsing time \"\": expected 4 digits for year at byte 0"},
      {"2021-13-01T00:00:00Z", "parsing time \"2021-13-01T00:00:00Z\": month out of range"},
      {"2021-00-01T00:00:00Z", "month out of range"},
      {"2021-02-30T00:00:00Z", "day out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2021-04-31T00:00:00Z", "day out of range"},
      {"2021-06-00T00:00:00Z", "day out of range"},
      {"2021-06-01T24:00:00Z", "hour out of range"},
      {"2021-06-01T10:61:00Z", "minute out of range"},
      {"2021-06-01T10:00:60Z", "second out of range"},
      {"2021-06-01t10:00:00Z", "expected \"T\" at byte 10"},
      {"2021-06-01T10:00:00z", "expected \"Z\" or a zone offset at byte 19"},
      {"2021-06-01 10:00:00Z", "expected \"T\""},
      {"2021-06-01T10:00:00", "expected \"Z\" or a zone offset"},
      {"2021-06-01T10:00:00.Z", "expected digits after \".\""},
      {"2021-06-01T10:00:00+0200", "expected \":\""},
      {"2021-06-01T10:00:00+24:00", "zone offset out of range"},
      {"2021-06-01T10:00:00Z ", "extra text after the zone"},
      {"2021-6-01T10:00:00Z", "expected 2 digits for month"},
      {"2021-06-01T1:00:00Z", "expected 2 digits for hour"},
      {"\"\n\x01\xff", "parsing time \"\\\"\\n\\x01\\xff\": expected 4 digits for year at byte 0"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const Result<TimeValue> t = parseRfc3339(text);
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().message.find(message), std::string::npos) << t.error().message;
    // Holds for each row, also those that list only the reason. The last row shows that quotes,
    // line breaks and raw bytes are escaped inside the quoted value.
    EXPECT_EQ(t.error().message.rfind("parsing time \"", 0), 0u) << t.error().message;
  }
}

// The lenient form takes what RFC 3339 allows beyond the strict grammar (which the table above
// refuses) and a space for the "T"; everything else it refuses as the strict form does.
TEST(Rfc3339Test, LenientFormReadsLowerCaseSpaceAndLeapSecond) {
  // Unix time has no number for a leap second, so it becomes the last nanosecond of the second
  // before it, and its own fraction is lost: 23:59:60.5 gives 1483228799 and 999999999. The row
  // with +01:00 is the same instant written in local time.
  const Good good[] = {
      {"2021-06-01t10:00:00z", 1622541600, 0, ZoneKind::Utc, 0},
      {"2021-06-01T10:00:00z", 1622541600, 0, ZoneKind::Utc, 0},
      {"2021-06-01 10:00:00Z", 1622541600, 0, ZoneKind::Utc, 0},
      {"2021-06-01 12:00:00.25+02:00", 1622541600, 250000000, ZoneKind::Fixed, 120},
      {"2016-12-31T23:59:60Z", 1483228799, 999999999, ZoneKind::Utc, 0},
      {"2016-12-31T23:59:60.5Z", 1483228799, 999999999, ZoneKind::Utc, 0},
      {"2017-01-01T00:59:60+01:00", 1483228799, 999999999, ZoneKind::Fixed, 60},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.text);
    const Result<TimeValue> t = parseRfc3339(c.text, Rfc3339Form::Lenient);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->zone, c.zone);
    EXPECT_EQ(t->offset_minutes, c.offset);
    EXPECT_FALSE(parseRfc3339(c.text).has_value()) << "the strict form refuses it";
  }
  // Lenient has its bounds: one space may replace the T, but not two or an underscore, and second
  // 61, a missing zone and an offset without its colon still fail.
  for (const char* text : {"", "garbage", "2021-06-01_10:00:00Z", "2021-06-01T10:00:61Z",
                           "2021-06-01  10:00:00Z", "2021-06-01T10:00:00", "2021-06-01T10:00:00Zz",
                           "2021-06-01t10:00:00+0200", "1622541600", "2021-06-01"}) {
    SCOPED_TRACE(text);
    const Result<TimeValue> t = parseRfc3339(text, Rfc3339Form::Lenient);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message.rfind("parsing time \"", 0), 0u) << t.error().message;
  }
}

TEST(Rfc3339Test, MillisecondsFloorBeforeAndAfter1970) {
  EXPECT_EQ(unixMillis(*parseRfc3339("2021-06-01T10:00:00.9999Z")), 1622541600999);
  // This is -1000 + 999.5 = -0.5 ms, which floors to -1; cutting towards zero would give 0. The
  // next one is -999.9 ms and floors to -1000.
  EXPECT_EQ(unixMillis(*parseRfc3339("1969-12-31T23:59:59.9995Z")), -1);
  EXPECT_EQ(unixMillis(*parseRfc3339("1969-12-31T23:59:59.0001Z")), -1000);
}

}  // namespace
}  // namespace kestrune
