/*
 * Cuts a long wait into slices with a ping between them, so the watchdog hears from a waiting
 * loop.
 */
#include "run/watchdog_sleep.hpp"

#include <algorithm>

#include "run/systemd_notify.hpp"
#include "util/clock.hpp"
#include "util/sleep_interrupt.hpp"

namespace kestrune {

void sleepPinging(Clock& clock, std::chrono::nanoseconds duration,
                  std::chrono::nanoseconds ping_every, const std::function<void()>& ping) {
  // A slice of zero would never shorten the duration, and the loop below would not end.
  if (ping_every.count() <= 0) {
    clock.sleep(duration);
    return;
  }
  while (duration.count() > 0 && !sleepsInterrupted()) {
    const auto slice = std::min(duration, ping_every);
    clock.sleep(slice);
    duration -= slice;
    // 25 s in slices of 10 s sleeps 10, 10 and 5 and pings twice.
    if (duration.count() > 0 && !sleepsInterrupted()) ping();
  }
}

void sleepKeepingWatchdog(Clock& clock, std::chrono::nanoseconds duration) {
  sleepPinging(clock, duration, watchdogInterval() / 2, notifyWatchdog);
}

}  // namespace kestrune
