#pragma once
#include <chrono>
#include <string>

#include "util/time_value.hpp"

namespace kestrune {

// Appends the RFC 3339 form, shown in the value's zone, without fraction:
// "2021-08-20T10:15:30+02:00", or "...Z" when the offset is zero.
void appendRfc3339(std::string& out, const TimeValue& t);

// Appends the time text form: "2006-01-02 15:04:05.999999999 -0700 MST". The fraction appears only
// when non-zero, trailing zeros removed; a zone without an abbreviation shows its offset again.
void appendTimeText(std::string& out, const TimeValue& t);

// Appends the monotonic reading that follows a record's time text: " m=+12.000345678".
void appendMonotonicSuffix(std::string& out, std::chrono::nanoseconds since_start);

// Appends the short stamp of traditional syslog lines, in the value's zone, without year or zone:
// "Jan  2 15:04:05" (English month, day padded on the left with a space).
void appendStamp(std::string& out, const TimeValue& t);

std::string rfc3339(const TimeValue& t);
std::string timeText(const TimeValue& t);

}  // namespace kestrune
