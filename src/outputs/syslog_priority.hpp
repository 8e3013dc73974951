#pragma once
#include <optional>
#include <string_view>

#include "log/level.hpp"

namespace kestrune {

// A syslog facility or severity name ("LOG_LOCAL5", "LOG_ERR") as its number; exact upper-case
// names only, anything else gives 7. Severity names carry facility 0.
int toPriority(std::string_view name);

// The syslog severity of a log level: panic and fatal 2, error 3, warning 4, info 6, debug 7.
// Trace records are not sent (nullopt), nor are levels outside the seven.
std::optional<int> syslogSeverity(Level level);

// The priority number of a record: the facility bits of `priority` plus the severity.
inline int messagePriority(int priority, int severity) { return (priority & ~7) + severity; }

}  // namespace kestrune
