#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "log/fields.hpp"

namespace kestrune {

class Store;

// Where and how events are posted to Slack, read once at start like the loop's other settings.
struct SlackSettings {
  std::string webhook;  // a secret: never logged
  std::string channel;
  std::string emoji;
};

// slack.webhook, slack.channel and slack.emoji; none when no webhook is set.
std::optional<SlackSettings> readSlackSettings(const Store& store);

// Posts the event's message to the webhook in the background. Returns once the post is queued:
// when the senders fall behind it waits for a free slot rather than drop the post. A post that
// finally fails is logged by the sender.
void SlackMessage(const SlackSettings& slack, const Event& elem, Fields&& fields,
                  std::uint64_t ticket = 0);

}  // namespace kestrune
