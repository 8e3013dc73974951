#pragma once
#include <chrono>

#include "util/time_value.hpp"

namespace kestrune {

// Where the program gets its time from; tests replace it to run long waits in no time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time now, in UTC.
  virtual TimeValue now() = 0;
  // Time elapsed on a monotonic clock since the process started.
  virtual std::chrono::nanoseconds monotonic() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

// The real clock of the process.
Clock& systemClock();

}  // namespace kestrune
