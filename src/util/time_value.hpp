#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace kestrune {

// Which zone a point in time is shown in. The instant itself never depends on it.
enum class ZoneKind : std::uint8_t { Utc, Local, Fixed };

// A point in time: seconds since the Unix epoch (negative back to year 1), nanoseconds within the
// second, and the zone it is shown in. Wide enough for the zero time 0001-01-01T00:00:00Z.
struct TimeValue {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr std::int32_t kNanosPerSecond = 1'000'000'000;

  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;  // 0 to 999999999
  ZoneKind zone = ZoneKind::Utc;
  std::int16_t offset_minutes = 0;  // east of UTC; meaningful for Fixed (and filled for Local)

  bool isZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  // Nanoseconds since the epoch, held at the int64 limits beyond about 1678 to 2262.
  constexpr std::int64_t unixNanos() const {
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(unix_seconds, std::int64_t{kNanosPerSecond}, &ns) ||
        __builtin_add_overflow(ns, std::int64_t{nanos}, &ns)) {
      return unix_seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
    }
    return ns;
  }

  // Equal means the same instant shown the same way; ordering looks at the instant only, so the
  // same instant in two zones is equivalent but not equal.
  friend bool operator==(const TimeValue&, const TimeValue&) = default;
  friend constexpr std::weak_ordering operator<=>(const TimeValue& a, const TimeValue& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }

  // The instant a duration later (or earlier), shown in the same zone.
  friend constexpr TimeValue operator+(TimeValue t, std::chrono::nanoseconds d) {
    // Whole seconds and the nanoseconds left, rounded down, in plain counts: floor<seconds> would
    // turn the seconds back into nanoseconds, which overflows near the most negative count.
    std::int64_t seconds = d.count() / kNanosPerSecond;
    std::int64_t rest = d.count() % kNanosPerSecond;
    if (rest < 0) {
      rest += kNanosPerSecond;
      seconds -= 1;
    }
    t.unix_seconds += seconds;
    t.nanos += static_cast<std::int32_t>(rest);  // 0 to 999999999
    if (t.nanos >= kNanosPerSecond) {
      t.nanos -= kNanosPerSecond;
      t.unix_seconds += 1;
    }
    return t;
  }
  friend constexpr TimeValue operator-(TimeValue t, std::chrono::nanoseconds d) {
    // The most negative count has no positive twin: take its last nanosecond off apart.
    if (d == std::chrono::nanoseconds::min()) {
      return t + std::chrono::nanoseconds::max() + std::chrono::nanoseconds(1);
    }
    return t + -d;
  }
};

}  // namespace kestrune
