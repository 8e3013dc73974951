#pragma once
#include <chrono>
#include <functional>

namespace kestrune {

class Clock;

// Sleeps the whole duration through the clock, in slices of ping_every (none when it is zero),
// calling ping() after each slice that leaves time to wait: a wait longer than the watchdog
// interval must not read as a hung process. Ends early once sleeps are interrupted (a stop).
void sleepPinging(Clock& clock, std::chrono::nanoseconds duration,
                  std::chrono::nanoseconds ping_every, const std::function<void()>& ping);

// The loop's waits: the service manager's watchdog is pinged at half its interval meanwhile.
void sleepKeepingWatchdog(Clock& clock, std::chrono::nanoseconds duration);

}  // namespace kestrune
