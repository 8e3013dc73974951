#pragma once
#include <optional>
#include <string_view>

#include "log/level.hpp"

namespace kestrune {

// A syslog facility or severity name ("LOG_LOCAL5", "LOG_ERR") as its number; exact upper-case
// names only, anything else gives 7. Severity names carry facility 0.
int toPriority(std::string_view name);

// Whether toPriority knows the name.
bool isSyslogName(std::string_view name);
// The facility name a name that toPriority does not know was probably meant as: "local3" and
// "LOCAL3" give "LOG_LOCAL3", "LOG_LOCL3" gives "LOG_LOCAL3"; nullopt when none is close.
std::optional<std::string_view> likelyFacility(std::string_view name);

// The syslog severity of a log level: panic and fatal 2, error 3, warning 4, info 6, debug 7.
// Trace records are not sent (nullopt), nor are levels outside the seven.
std::optional<int> syslogSeverity(Level level);

// The priority number of a record: the facility bits of `priority` plus the severity.
inline int messagePriority(int priority, int severity) { return (priority & ~7) + severity; }

}  // namespace kestrune
