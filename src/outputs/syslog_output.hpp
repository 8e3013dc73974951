#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/runtime/output_health.hpp"
#include "outputs/syslog_message.hpp"
#include "outputs/syslog_writer.hpp"
#include "outputs/tcp_ack_tracker.hpp"

namespace kestrune {

struct SyslogSettings {
  SyslogTarget target;
  int priority = 0;  // only its facility bits are used
  std::string tag;   // the program's base name: syslog parsers refuse "/" in a program name
  SyslogBody body = SyslogBody::Line;
  SyslogFraming framing = SyslogFraming::Lf;  // on TCP and TLS; a datagram is its own frame
  // Formats a record handed over directly into its line (line feed included); a record fired by
  // a logger carries its line already. Set-up gives the event log's current line format.
  std::function<void(const Record&, std::string&)> format_line;
};

// Sends each record of the event log as one syslog message whose body is the record's line in the
// logger's current format. Runs on the logging thread. Over UDP and the local socket each record
// is written in fire(). Over TCP and TLS records are held and written many at a time: when 64 KiB
// are held, when a record finds the first held one 50 ms old, and whenever the logger writes its
// own gathered lines (sendHeld(): after each answer, before each save of the position, before the
// process ends), so a quiet stream is held no longer than the cycle that logged it.
// Held records are answered as queued. On TCP and TLS a written record is in flight until the
// server's TCP has acknowledged its last byte (TcpAckTracker): it is settled delivered and counted
// sent then, looked at after each write, at sendHeld() and in flush(), which waits for it. When
// the connection fails, every record in flight fails as worth retrying.
class SyslogOutput final : public Hook {
 public:
  static constexpr std::size_t kHeldBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kHeldTime{50};
  // How often flush() looks again at the server's acknowledgements.
  static constexpr std::chrono::milliseconds kAckPoll{2};

  SyslogOutput(SyslogWriter writer, SyslogSettings settings, SyslogOrigin origin, OutputEnv env);

  std::span<const Level> levels() const override { return kAllLevels; }
  // Trace records are taken and not sent. A failed write is retried once on a new connection;
  // while the server is down, records fail at once until the next attempt is due.
  Outcome fire(const Record& record) override;
  Result<void> sendHeld() override;
  // Writes what is held. At stop it then closes the connection, so a TLS server sees the session
  // end with a close_notify rather than cut off; a later record opens a new connection.
  bool flush(std::chrono::milliseconds limit) override;

  // The server could not be reached at start: the output stays attached and connects later.
  void downAtStart(const Error& why) { backoff_.downAtStart(why); }

 private:
  // The message built for a record as it goes on the wire: framed on a stream.
  std::string_view framed(std::string_view message);
  Outcome writeNow(std::string_view message);
  // Writes the held records; `answered` of them (the last) get their outcome from fire() when the
  // write fails.
  Result<void> writeHeld(std::size_t answered = 0);
  // Settles the records in flight that the server's TCP has acknowledged.
  void settleAcknowledged();
  // The connection failed: every record in flight on it failed.
  void failInFlight(const Error& why);

  std::mutex mutex_;  // everything below
  SyslogWriter writer_;
  const OutputEnv env_;
  OutputCounters& counters_;
  OutputHealth backoff_;
  SyslogMessageBuilder builder_;
  const bool batched_;  // TCP or TLS
  const SyslogFraming framing_;
  std::string framed_;                       // a record written on its own, octet-counted
  std::string held_;                         // whole messages, each in its frame
  std::vector<std::size_t> held_ends_;       // where each held record ends in held_
  std::vector<std::uint64_t> held_tickets_;  // 0 for a record nobody waits for
  TcpAckTracker in_flight_;
  std::uint64_t in_flight_connection_ = 0;  // the writer's connection in_flight_ is about
  std::vector<std::uint64_t> settling_;     // reused for the tickets of one settlement
  std::chrono::nanoseconds held_since_{0};
};

// Connects and makes the output. A server that cannot be reached now leaves the output attached,
// connecting later ("Unable to connect to syslog daemon" is told with the address and reason);
// only settings that can never work (an unknown transport, an address without a port) are errors.
// The host name is the machine's; when it has none, the local address of the connection.
Result<HookPtr> makeSyslogOutput(SyslogSettings settings, OutputEnv env);

}  // namespace kestrune
