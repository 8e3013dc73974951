#pragma once
#include "log/hook.hpp"
#include "util/error.hpp"

namespace kestrune {

class Store;

// The Graylog block's set-up: the GELF output for graylog.server and graylog.port, with the
// extra field vendor=Quillon. A server that cannot be reached is said on the event log; the
// output is made all the same.
Result<HookPtr> setupGraylog(const Store& store);

}  // namespace kestrune
