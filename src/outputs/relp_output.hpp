#pragma once
#include <functional>
#include <string>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/relp_client.hpp"
#include "outputs/runtime/retry_policy.hpp"
#include "outputs/syslog_message.hpp"

namespace kestrune {

struct RelpSyslogSettings {
  RelpTarget target;
  int priority = 0;                    // only its facility bits are used
  std::string tag;                     // the program's base name
  SyslogBody body = SyslogBody::Line;  // the bare CEF line in CEF mode, as over TCP
  // As for the syslog output: formats a record handed over directly into its line.
  std::function<void(const Record&, std::string&)> format_line;
  RetryPolicy retry = {};
};

// The syslog output's RELP road, on the output runtime: each record of the event log goes as one
// syslog message (the same header and line as over TCP) in a RELP frame, and counts as delivered
// only once the server has acknowledged it.
//
// A record sent is in flight until a later send proves its acknowledgement arrived (see
// RelpClient), so the last `window` records of a burst stay unsettled until more records follow
// or a flush closes the session in order (the server answers the close after every message
// before it). Messages not proven acknowledged when a session breaks are sent again, first, by
// the next session (duplicates possible, losses not). The session opens with the first record.
Result<HookPtr> makeRelpSyslogOutput(RelpSyslogSettings settings, OutputEnv env);

}  // namespace kestrune
