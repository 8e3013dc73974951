#pragma once
#include <cstdint>
#include <string_view>

#include "util/error.hpp"
#include "util/time_value.hpp"

namespace kestrune {

// Which texts are taken. Strict: the grammar below. Lenient: also what RFC 3339 allows beyond it
// (lower-case "t" and "z") and two common liberties: a space between date and time, and a leap
// second (":60"), read as the last instant of the second before it, so that a position one second
// past it never passes the minute's end.
enum class Rfc3339Form : std::uint8_t { Strict, Lenient };

// Parses an RFC 3339 date-time strictly: "YYYY-MM-DDThh:mm:ss", an optional fraction of any
// length (kept to the nanosecond, the rest dropped), then "Z" or "+hh:mm" / "-hh:mm". Upper-case
// T and Z only, days valid for the month and year, no leap second, nothing after the zone.
// The result keeps the zone: Utc for "Z", else Fixed with the offset.
// Errors name the value: parsing time "2021-13-01T00:00:00Z": month out of range
Result<TimeValue> parseRfc3339(std::string_view text, Rfc3339Form form = Rfc3339Form::Strict);

// Whole milliseconds since the Unix epoch, floored (also before 1970).
inline std::int64_t unixMillis(const TimeValue& t) {
  return t.unix_seconds * 1000 + t.nanos / 1000000;
}

}  // namespace kestrune
