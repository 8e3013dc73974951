#include "run/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <mutex>
#include <string>

#include "log/logger.hpp"
#include "util/errno_text.hpp"
#include "util/metrics.hpp"

namespace kestrune {
namespace {

// Sends one message. Without a notify socket sd_notify sends nothing and that is no failure; a
// failure to reach the socket is counted every time and said once per distinct reason, since a
// service manager that hears no watchdog ping will end the process.
void notify(const char* message) {
  ServiceCounters& counters = metrics().service();
  const int rc = sd_notify(0, message);
  if (rc > 0) bump(counters.notifications);
  if (rc >= 0) return;
  bump(counters.failures);
  static std::mutex mutex;
  static std::string last_reason;
  const std::string reason = errnoText(-rc);
  {
    std::lock_guard lock(mutex);
    if (reason == last_reason) return;
    last_reason = reason;
  }
  AppLogger().warning("Cannot notify the service manager",
                      {{"message", std::string(message)}, {"error", reason}});
}

}  // namespace

void notifyReady() { notify("READY=1"); }

void notifyWatchdog() { notify("WATCHDOG=1"); }

void notifyStatus(std::string_view status) {
  // One datagram holds one assignment per line: a line break in the text would start another.
  std::string message = "STATUS=";
  for (const char c : status) message += (c == '\n' || c == '\r') ? ' ' : c;
  notify(message.c_str());
}

void notifyStopping() { notify("STOPPING=1"); }

std::chrono::microseconds watchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace kestrune
