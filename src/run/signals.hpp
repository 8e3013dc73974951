#pragma once
#include <chrono>

namespace kestrune {

// SIGTERM and SIGINT ask the polling loop to stop in order; the handler only records the signal
// and wakes the loop's sleep. The first one also restores both signals' default action, so a
// second signal ends the process at once.
void installStopSignals();

// The signal that asked for a stop, or 0 while none has.
int stopSignal();
inline bool stopRequested() { return stopSignal() != 0; }

// What the handler does, for tests that drive a stop without a real signal; and its undoing.
void requestStop(int signal);
void clearStopRequest();

// Ends the process as the signal's default action would (SIGTERM: status 143 to a shell), so
// service managers see what they saw before the stop became orderly.
[[noreturn]] void endBySignal(int signal);

}  // namespace kestrune
