#pragma once
#include <cstddef>
#include <string>

#include "log/fields.hpp"
#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/runtime/retry_policy.hpp"

namespace kestrune {

struct GelfSettings {
  std::string address;  // "host:port", "[v6address]:port" for IPv6
  Fields extra;         // sent with every message as "_" members
  std::size_t queue_capacity = 8192;
  RetryPolicy retry = {};
};

// Sends the event log's records, panic to debug, to a Graylog server as GELF 1.1 over UDP: a
// message of up to 1420 bytes as plain JSON in one datagram, a larger one gzip level 1 and
// chunked when that is still above 1420 bytes. Runs on the output runtime: fire() renders the
// record and queues it (waiting for room when the queue is full); the sender completes each
// message with its sending time and writes it. A refusal (ICMP port unreachable) marks the
// receiver down; a message too large for GELF's chunk count is refused for good and told.
//
// Connects a UDP socket to the address (nothing is sent) and reads the host name. When either
// fails, "Can't create Gelf logger" is told with the error, and the output starts with its
// receiver down: the socket is made again after the retry delay.
Result<HookPtr> makeGelfOutput(GelfSettings settings, OutputEnv env);

}  // namespace kestrune
