#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/splunk_body.hpp"
#include "util/curl.hpp"
#include "util/sender_pool.hpp"

namespace kestrune {

struct SplunkSettings {
  std::string url;  // the collector's event endpoint, used verbatim
  std::string token;
  SplunkEnvelope envelope;
  // One limit for the whole exchange of one request: connecting, sending, waiting and reading
  // the answer.
  std::chrono::milliseconds timeout{20000};
  std::size_t queue_capacity = 8192;
  // Bounds on one request: the events queued at the time, up to this many and about this size.
  std::size_t batch_records = 100;
  std::size_t batch_bytes = 1024 * 1024;
};

// Posts the event log's records to a Splunk HTTP Event Collector from a sender thread of its
// own, so a slow or hung collector holds only this output. fire() renders the record and queues
// it (waiting for room when the queue is full, unless the process is stopping); the sender posts
// what is queued, several events in one body, and settles every record's outcome. TLS is
// verified against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR when set) and the URL's
// host; no proxy. One handle serves every request, so the connection stays open.
class SplunkOutput final : public Hook {
 public:
  SplunkOutput(SplunkSettings settings, OutputEnv env);
  ~SplunkOutput() override;

  // panic to debug: events, CEF lines and error records all reach the collector.
  std::span<const Level> levels() const override { return kPanicToDebug; }

  // Queues the record. Called under the logger's lock.
  Outcome fire(const Record& record) override;
  // Waits until every record queued so far has been posted or lost.
  bool flush(std::chrono::milliseconds limit) override;

 private:
  struct Queued {
    std::string event;  // the record's body after its "time" member, which is set when sent
    std::uint64_t ticket = 0;
  };
  using Batch = std::span<Queued>;

  void sendAll(std::vector<Queued>& queued);
  void send(Batch batch);
  void sendOneByOne(Batch batch);
  Outcome post(Batch batch);
  void complain(const Outcome& outcome);
  void settle(Batch batch, const Outcome& outcome);

  const SplunkSettings settings_;
  const OutputEnv env_;
  OutputCounters& counters_;
  std::string rendered_;  // used by fire()
  // The sender thread's.
  CurlEasy curl_;
  CurlList headers_;
  std::string body_;         // reused for every request
  std::string answer_;       // the answer's body, kept only for an error status
  long status_ = 0;          // the last answer's status, 0 when none came
  SenderPool<Queued> pool_;  // last: its thread ends before the members it uses go
};

Result<HookPtr> makeSplunkOutput(SplunkSettings settings, OutputEnv env);

}  // namespace kestrune
