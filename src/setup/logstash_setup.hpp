#pragma once
#include "log/hook.hpp"
#include "util/error.hpp"

namespace kestrune {

class Store;

// The Logstash block: reads logstash.server, .port, .proto and .name and connects. An error
// (nothing listening, a name that does not resolve, an unknown transport) ends start-up.
Result<HookPtr> setupLogstash(const Store& store);

}  // namespace kestrune
