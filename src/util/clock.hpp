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

// The real clock of the process. Its sleep ends early once interruptSleeps() has been called.
Clock& systemClock();

// Makes ready what interruptSleeps() needs; call before installing a handler that uses it.
void prepareSleepInterrupt();
// Ends the system clock's sleep in progress, and every later one, at once. Async-signal-safe.
void interruptSleeps();

}  // namespace kestrune
