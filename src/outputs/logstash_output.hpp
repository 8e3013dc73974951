#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/runtime/retry_policy.hpp"
#include "util/error.hpp"

namespace kestrune {

// Where a Logstash output sends, what it calls itself, and its limits.
struct LogstashSettings {
  std::string network = "tcp";  // tcp, udp, or their 4 and 6 forms
  std::string address;          // "host:port", an IPv6 address in brackets
  std::string name;             // sent as "type"; empty leaves it out
  std::size_t capacity = 8192;
  RetryPolicy retry = {};
  std::chrono::milliseconds connect_timeout{5000};  // per connection attempt
  std::chrono::milliseconds write_timeout{5000};    // per write (one or more lines)
  // Lines wait in the queue while the receiver is away. Off under at-least-once delivery, where
  // the loop holds its position at a failed line and fetches it again.
  bool hold_while_down = true;
};

// Sends every record from panic to debug to a Logstash input as one JSON line, over TCP or UDP,
// on the output runtime. fire() builds the line and queues it without waiting; a record that
// finds the queue full is dropped and counted, and a run of drops is told when it begins and,
// with its count, when a record next finds room. Over TCP the lines waiting in the queue share
// one write (up to 64 KiB); over UDP each line is its own datagram. Connecting and each write
// have a time limit, so a receiver that stops reading holds the sender for no longer; a write
// that runs out of time closes the connection, which may hold part of a line. A peer found closed
// before a write (a restart) or a failed write gets one new connection at once; past that the
// receiver is down and retried with the runtime's growing delay, while the lines wait in the
// queue (a short outage loses nothing; a long one fills the queue, which then drops) or, without
// hold_while_down, fail at once, counted. Over TCP a line is delivered (and counted sent) only
// when the receiver's TCP has acknowledged every byte up to its end; until then it is in flight.
// When the connection fails, is cut or is given up, the lines in flight fail as worth retrying
// (under at-least-once they are sent again), after what the peer acknowledged is settled.
//
// Connects (for UDP only fixes the peer). A receiver that cannot be reached now leaves the output
// attached ("Unable to connect to logstash" is told with the address and reason) and connecting
// later; settings that can never work are errors: "dial sctp: unknown network sctp",
// "dial tcp 127.0.0.1: missing port in address".
Result<HookPtr> makeLogstashOutput(LogstashSettings settings, OutputEnv env);

}  // namespace kestrune
