#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/relp_client.hpp"
#include "outputs/syslog_message.hpp"

namespace kestrune {

struct RelpSyslogSettings {
  RelpTarget target;
  int priority = 0;                    // only its facility bits are used
  std::string tag;                     // the program's base name
  SyslogBody body = SyslogBody::Line;  // the bare CEF line in CEF mode, as over TCP
  // As for the syslog output: formats a record handed over directly into its line.
  std::function<void(const Record&, std::string&)> format_line;
};

// The syslog output's RELP road: each record of the event log goes as one syslog message (the
// same header and line as over TCP) in a RELP frame, and counts as delivered only once the server
// has acknowledged it.
//
// fire() answers Queued for a record it has sent; the record is settled Delivered when a later
// send proves its acknowledgement arrived (see RelpClient), so the last `window` records of a
// burst stay unsettled until more records follow. A record that cannot be sent answers Retry.
// Messages not proven acknowledged when a session breaks are sent again, first, by the next
// session (duplicates possible, losses not). The session
// is opened with the first record, and after a failure again with a growing delay.
class RelpSyslogOutput final : public Hook {
 public:
  RelpSyslogOutput(RelpSyslogSettings settings, SyslogOrigin origin, OutputEnv env);

  std::span<const Level> levels() const override { return kAllLevels; }
  Outcome fire(const Record& record) override;
  // Nothing can be learned about the last acknowledgements without sending more: true when no
  // sent record is still waiting for its proof.
  bool flush(std::chrono::milliseconds limit) override;

 private:
  Result<void> ensureConnected();
  Result<void> sendWithOneReconnect();
  Result<void> resendUnproven();
  void settleProven();

  std::mutex mutex_;
  const OutputEnv env_;
  OutputCounters& counters_;
  RelpClient client_;
  // Records sent and not yet known acknowledged: at most the window, plus the one being sent.
  struct Unproven {
    std::uint64_t ticket;
    std::string message;
  };
  std::deque<Unproven> unproven_;
  std::string spare_;
  std::chrono::nanoseconds next_attempt_{0};
  std::chrono::seconds backoff_{0};
  bool down_told_ = false;
  SyslogMessageBuilder builder_;
  std::string_view message_;  // the record in hand's message, in the builder's buffer
};

// Makes the output without connecting: the session opens with the first record.
Result<HookPtr> makeRelpSyslogOutput(RelpSyslogSettings settings, OutputEnv env);

}  // namespace kestrune
