#pragma once

namespace kestrune {

// The system clock's sleep ends early once interruptSleeps() has been called.
// Makes ready what interruptSleeps() needs; call before installing a handler that uses it.
void prepareSleepInterrupt();
// Ends the system clock's sleep in progress, and every later one, at once. Async-signal-safe.
void interruptSleeps();

}  // namespace kestrune
