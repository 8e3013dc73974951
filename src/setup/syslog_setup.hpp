#pragma once
#include "log/hook.hpp"
#include "util/error.hpp"

namespace kestrune {

class Store;

// Reads the syslog.* keys, loads the trusted roots of syslog.cert when set, connects and makes
// the syslog output. The tag is the program name as invoked.
Result<HookPtr> setupSyslog(const Store& store);

}  // namespace kestrune
