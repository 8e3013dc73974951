#pragma once
#include <chrono>

namespace kestrune {

// Messages to the service manager over its notify socket. Without one (not started by systemd
// with Type=notify) they do nothing.

// Configuration loaded, outputs attached: the service is up.
void notifyReady();
// One ping of the watchdog; the loop sends one every cycle.
void notifyWatchdog();
// The watchdog interval the service manager asked for, zero when it asked for none.
std::chrono::microseconds watchdogInterval();

}  // namespace kestrune
