#pragma once
#include <cstdint>

#include "api/records.hpp"
#include "log/fields.hpp"

namespace kestrune {

// Posts the event's message to slack.webhook (with slack.channel and slack.emoji) in the
// background. Returns once the post is queued: when the senders fall behind it waits for a free
// slot rather than drop the post. A post that finally fails is logged by the sender.
void SlackMessage(const Event& elem, Fields&& fields, std::uint64_t ticket = 0);

}  // namespace kestrune
