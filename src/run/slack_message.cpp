#include "run/slack_message.hpp"

#include "config/store.hpp"
#include "outputs/slack_sender.hpp"
#include "render/slack.hpp"

namespace kestrune {

void SlackMessage(const Event& elem, Fields&& fields, std::uint64_t ticket) {
  std::string webhook = config().getString("slack.webhook");
  if (webhook.empty()) return;
  const SlackPayload message =
      slackEventMessage(elem, std::move(fields), config().getString("slack.channel"),
                        config().getString("slack.emoji"));
  slackSender().post(std::move(webhook), slackJson(message), ticket);
}

}  // namespace kestrune
