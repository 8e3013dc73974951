#pragma once
#include <cstdint>
#include <string>

namespace kestrune {

// The process's local zone at a given instant (the TZ variable and the system's zone data).
struct LocalZoneInfo {
  int offset_minutes = 0;    // east of UTC
  std::string abbreviation;  // "UTC", "CEST", "+04": as the zone data has it; empty when none
};

LocalZoneInfo localZoneAt(std::int64_t unix_seconds);

}  // namespace kestrune
