/*
 * Passes three slack.* settings straight to a new SlackHook; nothing is checked here, so an empty
 * webhook goes through too.
 */
#include "setup/slack_hook_setup.hpp"

#include "config/store.hpp"
#include "outputs/slack_hook.hpp"

namespace kestrune {

Result<HookPtr> setupSlackHook(const Store& store) {
  return std::make_unique<SlackHook>(store.getString("slack.webhook"),
                                     store.getString("slack.channel"),
                                     store.getString("slack.emoji"));
}

}  // namespace kestrune
