#pragma once
#include <chrono>

#include "log/hook.hpp"
#include "util/error.hpp"

namespace kestrune {

class Store;

// The Splunk block's set-up: reads splunk.url, splunk.token, splunk.source, splunk.sourcetype,
// splunk.index and splunk.timeout and the host name. Contacts nothing and cannot fail.
Result<HookPtr> setupSplunk(const Store& store);

// splunk.timeout as the limit of one exchange: a plain number counts seconds. A value that is no
// positive duration gives the default, with a warning on the application log.
std::chrono::milliseconds splunkExchangeLimit(const Store& store);

}  // namespace kestrune
