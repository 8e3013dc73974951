#pragma once
#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "log/fields.hpp"
#include "log/level.hpp"
#include "util/time_value.hpp"

namespace kestrune {

// One log record, as hooks and line formats see it.
struct Record {
  Level level = Level::Info;
  std::string message;
  Fields fields;
  TimeValue time;                      // wall-clock time when logged, in the local zone
  std::chrono::nanoseconds monotonic;  // since the process started (the time text form's m=+)
  std::source_location location;       // the statement that logged it
  // The line the firing logger writes for this record, line feed included: set before its hooks
  // fire and valid only while they run, so an output that sends the line itself (syslog) need not
  // format it again. Empty for a record handed to a hook directly.
  std::string_view line = {};
  // Which forwarded event the record carries, so that an output's outcome can be traced back to
  // it; 0 for a record that carries none (errors, set-up messages).
  std::uint64_t ticket = 0;
};

}  // namespace kestrune
