#pragma once
#include <array>
#include <string>
#include <string_view>

#include "log/hook.hpp"

namespace kestrune {

// Attachment colour of a record by level: trace "#797979", debug "#9B30FF", info "good",
// warning and error "danger", fatal and panic "panic"; "warning" for any other level.
std::string_view slackLevelColor(Level level);

// Turns each event log record into one Slack message (fallback and text = the message, coloured
// by level, one attachment field per record field) and hands it to the shared Slack sender.
// fire() never waits on the network and always answers success; when the sender's queue is full
// it waits for a free slot. A post that finally fails is logged by the sender.
class SlackHook : public Hook {
 public:
  SlackHook(std::string webhook, std::string channel, std::string emoji);

  // panic to debug; trace records are not posted.
  std::span<const Level> levels() const override { return kLevels; }
  Result<void> fire(const Record& record) override;

  // The message body posted for a record.
  std::string messageFor(const Record& record) const;

 private:
  static constexpr std::array<Level, 6> kLevels = {Level::Panic,   Level::Fatal, Level::Error,
                                                   Level::Warning, Level::Info,  Level::Debug};

  std::string webhook_;
  std::string channel_;
  std::string emoji_;
};

// Runs once the hook is attached: the event log switches to JSON lines whatever output_format
// said, and "Quillon kestrune loaded" is logged on it at debug.
void announceSlackHook();

}  // namespace kestrune
