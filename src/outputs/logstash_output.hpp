#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "log/hook.hpp"
#include "outputs/logstash_message.hpp"
#include "outputs/output_env.hpp"
#include "outputs/reconnect_backoff.hpp"
#include "outputs/tcp_ack_tracker.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/line_queue.hpp"
#include "util/net.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {

// Where a Logstash output sends, what it calls itself, and how hard it tries.
struct LogstashSettings {
  std::string network = "tcp";  // tcp, udp, or their 4 and 6 forms
  std::string address;          // "host:port", an IPv6 address in brackets
  std::string name;             // sent as "type"; empty leaves it out
  std::size_t capacity = 8192;
  int attempts = 4;
  std::chrono::milliseconds retry_delay{1000};
  std::chrono::milliseconds connect_timeout{5000};  // per connection attempt
  std::chrono::milliseconds write_timeout{5000};    // per write (one or more lines)
};

// Sends every record from panic to debug to a Logstash input as one JSON line, over TCP or UDP.
// fire() builds the line and queues it without waiting; a record that finds the queue full is
// dropped and counted. A run of drops is told when it begins and, with its count, when a record
// next finds room. One sender thread writes the lines in order; over TCP the lines waiting in the
// queue share one write (up to 64 KiB), so a record never waits for others to join it. When a
// write fails with a network error that is not temporary (or a TCP peer is found closed before
// the write), the connection is reopened: up to `attempts` tries, `retry_delay` apart; the first
// that connects carries the write once more. Connecting and each write have a time limit, so a
// receiver that stops reading holds the sender for no longer; a write that runs out of time fails
// its records and closes the connection, which may hold part of a line, and the next write opens
// a new one. Each record that fails is told ("Error during sending message to logstash:
// ...") and lost; the sender goes on with the next. Once the attempts for a write have failed,
// the receiver counts as down: records fail at once (counted, not told one by one) until the next
// connection attempt is due, after a delay that grows from 1 s to 60 s.
class LogstashOutput final : public Hook {
 public:
  LogstashOutput(Network network, LogstashSettings settings, UniqueFd fd, OutputEnv env);
  // Stops the sender; lines still queued are dropped.
  ~LogstashOutput() override;

  std::span<const Level> levels() const override { return kPanicToDebug; }
  Outcome fire(const Record& record) override;
  // Waits until every line queued has been written and, over TCP, acknowledged by the receiver's
  // TCP (or failed), or the limit has passed.
  bool flush(std::chrono::milliseconds limit) override;

  // The receiver could not be reached at start: the output stays attached and connects later.
  void downAtStart(const Error& why) { backoff_.downAtStart(why); }

 private:
  // The most bytes one write carries.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // After taking fewer lines than this, the sender rests kGather before it takes more: a burst
  // then costs a wake-up per batch, not per record, and a record waits for it at most that long.
  static constexpr std::size_t kGatherBelow = 256;
  static constexpr std::chrono::microseconds kGather{1000};
  // A batch whose buffer grew past this gives it back rather than keeping it for the next.
  static constexpr std::size_t kLargestKept = 16 * 1024 * 1024;
  // While lines are in flight the sender looks at the receiver's acknowledgements this often.
  static constexpr std::chrono::milliseconds kAckPoll{2};
  static constexpr std::chrono::milliseconds kAckPollMax{256};

  void run();
  void deliver(const LineQueue::Batch& batch);
  // Sends lines [first, end) of the batch in one write (one datagram over UDP) and settles each.
  void deliver(const LineQueue::Batch& batch, std::size_t first, std::size_t end);
  // Sends `lines` (`records` of them). `waiting`: the receiver is away and the next attempt is not
  // due, so the records failed at once.
  Result<void> send(std::string_view lines, std::size_t records, bool& waiting);
  Result<void> sendConnected(std::string_view line);
  Result<void> write(std::string_view line);
  Result<UniqueFd> connect() const;
  Result<void> reconnect(const std::string& reason);
  // Every change of connection goes through here: what was in flight on the old one failed.
  void replaceConnection(UniqueFd fd, const Error& why);
  // Over TCP: settles the lines in flight that the receiver's TCP has acknowledged; those on a
  // connection found failed fail.
  void settleAcknowledged();
  // Settles what the open connection's peer has acknowledged; false when the socket cannot say.
  bool settleFromSocket();
  void failInFlight(const Error& why);

  const Network network_;
  const LogstashSettings settings_;
  const std::string what_;  // "tcp 127.0.0.1:5000", for write errors
  const OutputEnv env_;
  OutputCounters& counters_;
  Clock& clock_;

  // The logging side: fire() may be reached from more than one logger.
  std::mutex fire_mutex_;
  LogstashMessage message_;
  std::string line_;
  std::size_t burst_dropped_ = 0;

  // The sender side: only the sender thread touches the connection.
  ReconnectBackoff backoff_;
  UniqueFd fd_;
  std::uint64_t written_ = 0;  // bytes written on fd_
  // Lines written over TCP and not yet acknowledged by the receiver's TCP.
  TcpAckTracker in_flight_;
  std::atomic<std::size_t> in_flight_records_{0};  // read by flush()
  std::vector<std::uint64_t> settling_;
  std::atomic<bool> stopping_{false};

  LineQueue queue_;
  std::thread sender_;  // last: it uses everything above
};

// Connects (for UDP only fixes the peer) and starts the sender. A receiver that cannot be reached
// now leaves the output attached ("Unable to connect to logstash" is told with the address and
// reason) and connecting later with a growing delay; settings that can never work are errors:
// "dial sctp: unknown network sctp", "dial tcp 127.0.0.1: missing port in address".
Result<HookPtr> makeLogstashOutput(LogstashSettings settings, OutputEnv env);

}  // namespace kestrune
