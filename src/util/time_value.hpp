#pragma once
#include <cstdint>

namespace kestrune {

// Which zone a point in time is shown in. The instant itself never depends on it.
enum class ZoneKind : std::uint8_t { Utc, Local, Fixed };

// A point in time: seconds since the Unix epoch (negative back to year 1), nanoseconds within the
// second, and the zone it is shown in. Wide enough for the zero time 0001-01-01T00:00:00Z.
struct TimeValue {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;  // 0 to 999999999
  ZoneKind zone = ZoneKind::Utc;
  std::int16_t offset_minutes = 0;  // east of UTC; meaningful for Fixed (and filled for Local)

  bool isZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  friend bool operator==(const TimeValue&, const TimeValue&) = default;
};

}  // namespace kestrune
