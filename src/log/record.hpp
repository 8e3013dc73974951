#pragma once
#include <chrono>
#include <source_location>
#include <string>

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
};

}  // namespace kestrune
