#include "util/local_zone.hpp"

#include <ctime>

namespace kestrune {

LocalZoneInfo localZoneAt(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  LocalZoneInfo info;
  info.offset_minutes = static_cast<int>(tm.tm_gmtoff / 60);
  if (tm.tm_zone) info.abbreviation = tm.tm_zone;
  // Zone data without a name gives "+03" or "-0430": that is no abbreviation.
  if (!info.abbreviation.empty() && (info.abbreviation[0] == '+' || info.abbreviation[0] == '-'))
    info.abbreviation.clear();
  return info;
}

}  // namespace kestrune
