#pragma once
#include "log/hook.hpp"
#include "util/error.hpp"

namespace kestrune {

class Store;

// The Slack block's set-up: reads slack.webhook, slack.channel and slack.emoji. Contacts nothing
// and cannot fail.
Result<HookPtr> setupSlackHook(const Store& store);

}  // namespace kestrune
