#pragma once
#include "api/records.hpp"
#include "log/fields.hpp"

namespace kestrune {

// Posts the event's message to slack.webhook (with slack.channel and slack.emoji) in the
// background; returns at once and never reports the outcome.
void SlackMessage(const Event& elem, Fields&& fields);

}  // namespace kestrune
