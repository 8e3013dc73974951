#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "log/fields.hpp"
#include "log/hook.hpp"
#include "outputs/gelf_message.hpp"
#include "outputs/output_env.hpp"
#include "util/gzip.hpp"
#include "util/sender_pool.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {

struct GelfSettings {
  std::string address;  // "host:port", "[v6address]:port" for IPv6
  Fields extra;         // sent with every message as "_" members
  std::size_t queue_capacity = 8192;
};

// Sends the event log's records, panic to debug, to a Graylog server as GELF 1.1 over UDP: a
// message of up to 1420 bytes as plain JSON in one datagram, a larger one gzip level 1 and
// chunked when that is still above 1420 bytes. fire() renders the record and queues it (waiting
// for room when the queue is full); one sender thread compresses where needed and sends, and
// settles each record's outcome. A lost record is told as a line and counted.
class GelfOutput final : public Hook {
 public:
  GelfOutput(GelfSettings settings, UniqueFd socket, std::string_view host, OutputEnv env);

  std::span<const Level> levels() const override { return kPanicToDebug; }
  // Queues the record. Called under the logger's lock.
  Outcome fire(const Record& record) override;
  // Waits until every record queued so far has been sent or lost.
  bool flush(std::chrono::milliseconds limit) override;

 private:
  struct Queued {
    GelfDraft draft;
    std::uint64_t ticket = 0;
  };

  // The buffers of sent messages go back to fire(), so that queuing a record allocates nothing
  // once the output has warmed up.
  std::string takeSpareBuffer();
  void keepSpareBuffer(std::string buffer);

  void send(Queued& queued);
  Outcome deliver(GelfDraft& draft);
  Result<std::size_t> writeDatagram(std::string_view datagram);

  const GelfSettings settings_;
  const OutputEnv env_;
  OutputCounters& counters_;
  UniqueFd socket_;
  GelfFormatter formatter_;  // used by fire()
  std::mutex spare_mu_;
  std::vector<std::string> spare_;
  // The sender thread's reused buffers.
  GzipCompressor gzip_{1};
  std::string message_, compressed_, datagram_;
  SenderPool<Queued> pool_;  // last: its thread ends before the members it uses go
};

// Connects a UDP socket to the address (nothing is sent) and reads the host name. When either
// fails, "Can't create Gelf logger" is told with the error and the output is made without a
// socket: each record then gives "Can't connect to Graylog".
Result<HookPtr> makeGelfOutput(GelfSettings settings, OutputEnv env);

}  // namespace kestrune
