#include "outputs/slack_hook.hpp"

#include "log/logger.hpp"
#include "outputs/slack_sender.hpp"
#include "render/slack.hpp"

namespace kestrune {
namespace {

// By level number, panic first.
constexpr std::array<std::string_view, 7> kLevelColors = {"panic", "panic",   "danger", "danger",
                                                          "good",  "#9B30FF", "#797979"};
constexpr std::string_view kUnlistedLevelColor = "warning";

}  // namespace

std::string_view slackLevelColor(Level level) {
  const auto n = static_cast<std::size_t>(level);
  return n < kLevelColors.size() ? kLevelColors[n] : kUnlistedLevelColor;
}

SlackHook::SlackHook(std::string webhook, std::string channel, std::string emoji)
    : webhook_(std::move(webhook)), channel_(std::move(channel)), emoji_(std::move(emoji)) {}

std::string SlackHook::messageFor(const Record& record) const {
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
  p.channel = channel_;
  p.icon_emoji = emoji_;
  p.attachments.push_back(std::move(a));
  return slackJson(p);
}

Result<void> SlackHook::fire(const Record& record) {
  // A full queue makes this wait for a free slot. That happens under the event log's lock, which
  // the sender threads never take: they log only on the application log.
  slackSender().post(webhook_, messageFor(record));
  return {};
}

void announceSlackHook() {
  EventLog().setJsonFormat();
  EventLog().debug("Quillon kestrune loaded");
}

}  // namespace kestrune
