#pragma once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "log/fields.hpp"
#include "log/hook.hpp"
#include "outputs/gelf_message.hpp"
#include "util/gzip.hpp"
#include "util/metrics.hpp"
#include "util/sender_pool.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {

class Clock;

struct GelfOptions {
  std::string address;  // "host:port", "[v6address]:port" for IPv6
  Fields extra;         // sent with every message as "_" members
  std::size_t queue_capacity = 8192;
  Clock* clock = nullptr;         // the time of sending; nullptr: the system clock
  int notice_fd = STDOUT_FILENO;  // where the sender thread says what went wrong
};

// Sends the event log's records, panic to debug, to a Graylog server as GELF 1.1 over UDP:
// gzip level 1, chunked above 1420 bytes. fire() renders the record and queues it (waiting for
// room when 8192 are queued); one sender thread compresses and sends. That thread never logs: a
// lost record is told on standard output and counted.
class GelfOutput final : public Hook {
 public:
  // Connects a UDP socket to the address (nothing is sent) and reads the host name. When either
  // fails, "Can't create Gelf logger" is logged on the event log with the error and the output
  // is made without a socket: each record then gives "Can't connect to Graylog".
  static std::unique_ptr<GelfOutput> create(GelfOptions options);

  std::span<const Level> levels() const override;
  // Queues the record; never answers an error. Called under the logger's lock.
  Result<void> fire(const Record& record) override;
  // Waits until every record queued so far has been sent or lost.
  bool flush(std::chrono::milliseconds limit) override;

  std::size_t sent() const { return sent_.load(std::memory_order_relaxed); }
  std::size_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  GelfOutput(GelfOptions options, UniqueFd socket, std::string_view host);

  void send(GelfDraft& draft);
  Result<std::size_t> writeDatagram(std::string_view datagram);
  void notice(std::string_view text);

  GelfOptions options_;
  UniqueFd socket_;
  GelfFormatter formatter_;  // used by fire()
  // The sender thread's reused buffers.
  GzipCompressor gzip_{1};
  std::string message_, compressed_, datagram_;
  std::atomic<std::size_t> sent_{0}, lost_{0};
  OutputCounters& counters_ = outputCounters("graylog");
  SenderPool<GelfDraft> pool_;  // last: its thread ends before the members it uses go
};

}  // namespace kestrune
