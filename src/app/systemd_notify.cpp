/*
 * Reports readiness and liveness to systemd, ignoring send failures; the watchdog interval is zero
 * when none applies or the query fails.
 */
#include "app/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

namespace kestrune {

void notifyReady() { (void)sd_notify(0, "READY=1"); }

void notifyWatchdog() { (void)sd_notify(0, "WATCHDOG=1"); }

std::chrono::microseconds watchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace kestrune
