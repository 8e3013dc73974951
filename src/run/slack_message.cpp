/*
 * Reads the Slack settings from the store and turns an event into a webhook post, handing payload
 * text and ticket to the shared sender.
 */
#include "run/slack_message.hpp"

#include "config/store.hpp"
#include "outputs/slack_sender.hpp"
#include "render/slack.hpp"

namespace kestrune {

std::optional<SlackSettings> readSlackSettings(const Store& store) {
  SlackSettings slack{store.getString("slack.webhook"), store.getString("slack.channel"),
                      store.getString("slack.emoji")};
  // The webhook alone switches Slack on: a channel or emoji without it has no effect.
  if (slack.webhook.empty()) return std::nullopt;
  return slack;
}

void SlackMessage(const SlackSettings& slack, const Event& elem, Fields&& fields,
                  std::uint64_t ticket) {
  const SlackPayload message =
      slackEventMessage(elem, std::move(fields), slack.channel, slack.emoji);
  slackSender().post(slack.webhook, slackJson(message), ticket);
}

}  // namespace kestrune
