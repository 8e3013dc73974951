#include "util/local_zone.hpp"

#include <ctime>

namespace kestrune {

LocalZoneInfo localZoneAt(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  LocalZoneInfo info;
  info.offset_minutes = static_cast<int>(tm.tm_gmtoff / 60);
  // As the zone data gives it, numeric ones included: Asia/Dubai calls itself "+04".
  if (tm.tm_zone) info.abbreviation = tm.tm_zone;
  return info;
}

}  // namespace kestrune
