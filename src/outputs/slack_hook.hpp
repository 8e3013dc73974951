#pragma once
#include <span>
#include <string>
#include <string_view>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"

namespace kestrune {

class SlackSender;

// Attachment colour of a record by level: trace "#797979", debug "#9B30FF", info "good",
// warning and error "danger", fatal and panic red (kSlackPanicColor); "warning" for any other
// level.
std::string_view slackLevelColor(Level level);

struct SlackHookSettings {
  std::string webhook;
  std::string channel;
  std::string emoji;
};

// Turns each event log record into one Slack message (fallback and text = the message, coloured
// by level, one attachment field per record field; texts escaped for Slack by appendSlackJson)
// and hands it to the Slack sender, which
// settles its outcome when the post ends. fire() never waits on the network; when the sender's
// queue is full it waits for a free slot.
class SlackHookOutput final : public Hook {
 public:
  SlackHookOutput(SlackHookSettings settings, SlackSender& sender);

  // panic to debug; trace records are not posted.
  std::span<const Level> levels() const override { return kPanicToDebug; }
  Outcome fire(const Record& record) override;

  // The message body posted for a record.
  std::string messageFor(const Record& record) const;

 private:
  const SlackHookSettings settings_;
  SlackSender& sender_;
};

// The output posts through the process-wide Slack sender, which carries the environment.
Result<HookPtr> makeSlackHookOutput(SlackHookSettings settings, OutputEnv env);

}  // namespace kestrune
