#pragma once
#include "log/hook.hpp"
#include "util/error.hpp"

namespace kestrune {

class Store;

// The Splunk block's set-up: reads splunk.url, splunk.token, splunk.source, splunk.sourcetype
// and splunk.index and the host name. Contacts nothing and cannot fail.
Result<HookPtr> setupSplunk(const Store& store);

}  // namespace kestrune
