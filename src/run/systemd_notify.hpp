#pragma once
#include <chrono>
#include <string_view>

namespace kestrune {

// Messages to the service manager over its notify socket. Without one (not started by systemd
// with Type=notify) they do nothing.

// Configuration loaded, outputs attached: the service is up.
void notifyReady();
// One ping of the watchdog; the loop sends one every cycle and more while it waits.
void notifyWatchdog();
// One line for `systemctl status`: what the service last did.
void notifyStatus(std::string_view status);
// An orderly stop has begun: the service manager waits for it rather than reading it as a crash.
void notifyStopping();
// The watchdog interval the service manager asked for, zero when it asked for none.
std::chrono::microseconds watchdogInterval();

}  // namespace kestrune
