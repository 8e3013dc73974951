#pragma once

namespace kestrune {

// The system clock's sleep ends early once interruptSleeps() has been called.
// Makes ready what interruptSleeps() needs; call before installing a handler that uses it.
void prepareSleepInterrupt();
// Ends the system clock's sleep in progress, and every later one, at once. Async-signal-safe.
void interruptSleeps();
// True once interruptSleeps() has been called: waits of other kinds (an HTTP exchange in flight)
// look here to end early too.
bool sleepsInterrupted();
// Undoes interruptSleeps(): sleeps run their full time again (tests that stop and go on).
void resumeSleeps();

}  // namespace kestrune
