/*
 * Checks the arithmetic, ordering and nanosecond count of TimeValue, with the values built by
 * at(). Sums must keep nanos within one second, ordering looks at the instant alone while equality
 * also sees the zone, and results beyond 64 bits of nanoseconds stop at the limit.
 */
#include "util/time_value.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TimeValue at(std::int64_t seconds, std::int32_t nanos, ZoneKind zone = ZoneKind::Utc) {
  TimeValue t;
  t.unix_seconds = seconds;
  t.nanos = nanos;
  t.zone = zone;
  return t;
}

TEST(TimeValueArithmetic, CarriesAndBorrowsAcrossTheSecond) {
  struct Case {
    TimeValue from;
    std::chrono::nanoseconds plus;
    TimeValue want;
  };
  const Case cases[] = {
      {at(10, 900'000'000), 200ms, at(11, 100'000'000)},
      {at(10, 100'000'000), -200ms, at(9, 900'000'000)},
      {at(10, 0), -1ns, at(9, 999'999'999)},
      {at(10, 999'999'999), 1ns, at(11, 0)},
      {at(0, 0), -24h, at(-86'400, 0)},
      {at(-5, 500'000'000), 5500ms, at(1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plus.count());
    EXPECT_EQ(c.from + c.plus, c.want);
    // The same row run backwards: 10.9 s + 200 ms = 11.1 s must also give 11.1 s - 200 ms = 10.9
    // s, so each row tests a carry and a borrow.
    EXPECT_EQ(c.want - c.plus, c.from);
  }
  EXPECT_EQ((at(10, 0, ZoneKind::Local) - 1s).zone, ZoneKind::Local);
}

TEST(TimeValueOrder, ComparesTheInstantOnly) {
  EXPECT_LT(at(1, 999'999'999), at(2, 0));
  EXPECT_LT(at(-1, 0), at(0, 0));
  EXPECT_GT(at(2, 1), at(2, 0));
  EXPECT_FALSE(at(2, 0) < at(2, 0));
  // The same instant in two zones: neither comes first, yet they are not the same value.
  const TimeValue utc = at(7, 5), local = at(7, 5, ZoneKind::Local);
  EXPECT_TRUE(utc <= local && local <= utc);
  EXPECT_NE(utc, local);
}

TEST(TimeValueNanos, CountsFromTheEpochAndHoldsAtTheLimits) {
  EXPECT_EQ(at(0, 0).unixNanos(), 0);
  EXPECT_EQ(at(1'600'000'000, 5).unixNanos(), 1'600'000'000'000'000'005);
  EXPECT_EQ(at(-1, 999'999'999).unixNanos(), -1);
  // 64 bits of nanoseconds reach about 292 years either side of 1970, so year 1 and the end of
  // year 9999 both saturate.
  EXPECT_EQ(TimeValue{}.unixNanos(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(at(253'402'300'799, 0).unixNanos(), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// The longest look-back a saturated setting could name: subtracting it is exact, not a negation
// of the most negative count.
TEST(TimeValueArithmetic, SubtractingTheExtremeDurationsIsExact) {
  using std::chrono::nanoseconds;
  const TimeValue now = at(1'800'000'000, 0);
  const TimeValue later = now - nanoseconds::min();
  // min() is -2^63, so later is now + 2^63 ns; taking off max(), 2^63 - 1, leaves exactly 1 ns.
  EXPECT_EQ(later - nanoseconds::max(), now + nanoseconds(1));
  EXPECT_EQ((now - nanoseconds::max()) + nanoseconds::max(), now);
}

}  // namespace
}  // namespace kestrune
