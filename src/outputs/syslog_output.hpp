#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/reconnect_backoff.hpp"
#include "outputs/syslog_message.hpp"
#include "outputs/syslog_writer.hpp"

namespace kestrune {

struct SyslogSettings {
  SyslogTarget target;
  int priority = 0;  // only its facility bits are used
  std::string tag;   // the program's base name: syslog parsers refuse "/" in a program name
  SyslogBody body = SyslogBody::Line;
  // Formats a record handed over directly into its line (line feed included); a record fired by
  // a logger carries its line already. Set-up gives the event log's current line format.
  std::function<void(const Record&, std::string&)> format_line;
};

// Sends each record of the event log as one syslog message whose body is the record's line in the
// logger's current format. Runs on the logging thread: the network exchange happens inside fire().
class SyslogOutput final : public Hook {
 public:
  SyslogOutput(SyslogWriter writer, SyslogSettings settings, SyslogOrigin origin, OutputEnv env);

  std::span<const Level> levels() const override { return kAllLevels; }
  // Trace records are taken and not sent. A failed send is retried once on a new connection;
  // while the server is down, records fail at once until the next attempt is due.
  Outcome fire(const Record& record) override;
  // Nothing is queued. Called at stop: closes the connection, so a TLS server sees the session
  // end with a close_notify rather than cut off; a later record opens a new connection.
  bool flush(std::chrono::milliseconds limit) override;

  // The server could not be reached at start: the output stays attached and connects later.
  void downAtStart(const Error& why) { backoff_.downAtStart(why); }

 private:
  std::mutex mutex_;  // the writer and the builder
  SyslogWriter writer_;
  const OutputEnv env_;
  OutputCounters& counters_;
  ReconnectBackoff backoff_;
  SyslogMessageBuilder builder_;
};

// Connects and makes the output. A server that cannot be reached now leaves the output attached,
// connecting later ("Unable to connect to syslog daemon" is told with the address and reason);
// only settings that can never work (an unknown transport, an address without a port) are errors.
// The host name is the machine's; when it has none, the local address of the connection.
Result<HookPtr> makeSyslogOutput(SyslogSettings settings, OutputEnv env);

}  // namespace kestrune
