/*
 * Renders each record into a Slack JSON body on the logging thread and queues it on the shared
 * sender, whose workers post it and settle the record's ticket.
 */
#include "outputs/slack_hook.hpp"

#include "outputs/slack_sender.hpp"
#include "render/slack.hpp"

namespace kestrune {
namespace {

// By level number, panic first.
constexpr std::array<std::string_view, 7> kLevelColors = {
    kSlackPanicColor, kSlackPanicColor, "danger", "danger", "good", "#9B30FF", "#797979"};
constexpr std::string_view kUnlistedLevelColor = "warning";

}  // namespace

std::string_view slackLevelColor(Level level) {
  // The unsigned cast turns a negative level into a huge index, so the one bounds check below
  // covers both ends: 6 gives "#797979", 7 gives "warning".
  const auto n = static_cast<std::size_t>(level);
  return n < kLevelColors.size() ? kLevelColors[n] : kUnlistedLevelColor;
}

SlackHookOutput::SlackHookOutput(SlackHookSettings settings, SlackSender& sender)
    : settings_(std::move(settings)), sender_(sender) {}

std::string SlackHookOutput::messageFor(const Record& record) const {
  SlackAttachment a;
  a.fallback = record.message;
  a.text = record.message;
  a.color = slackLevelColor(record.level);
  a.fields.reserve(record.fields.size());
  for (const auto& [key, value] : record.fields) {
    std::string text;
    appendFieldText(text, value);
    a.fields.push_back(slackField(key, std::move(text)));
  }
  SlackPayload p;
  p.channel = settings_.channel;
  p.icon_emoji = settings_.emoji;
  p.attachments.push_back(std::move(a));
  return slackJson(p);
}

Outcome SlackHookOutput::fire(const Record& record) {
  // A full queue makes this wait for a free slot. That happens under the event log's lock, which
  // the sender threads never take.
  sender_.post(settings_.webhook, messageFor(record), record.ticket);
  // Holds even when post() returns false: it has then already settled this ticket as Retry.
  return Outcome::queued();
}

Result<HookPtr> makeSlackHookOutput(SlackHookSettings settings, OutputEnv env) {
  // Must come before slackSender(), whose first call builds the sender with a copy of this
  // environment; later calls return that same sender.
  useSlackSenderEnv(std::move(env));
  return std::make_unique<SlackHookOutput>(std::move(settings), slackSender());
}

}  // namespace kestrune
