#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/splunk_ack.hpp"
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
  // With indexer acknowledgement (the collector answers a post with an "ackId"): how often the
  // ids waited for are asked about, and how long a batch may wait before it is posted again.
  std::chrono::milliseconds ack_poll{1000};
  std::chrono::milliseconds ack_timeout{300000};
};

// Posts the event log's records to a Splunk HTTP Event Collector from a sender thread of its
// own, so a slow or hung collector holds only this output. fire() renders the record and queues
// it (waiting for room when the queue is full, unless the process is stopping); the sender posts
// what is queued, several events in one body, and settles every record's outcome. TLS is
// verified against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR when set) and the URL's
// host; no proxy. One handle serves every request, so the connection stays open.
// When the collector's answer carries an "ackId" (its token has indexer acknowledgement on), the
// batch is delivered only once POST /services/collector/ack, on the same channel, answers that id
// true: an ack thread asks about every id waited for each `ack_poll`, and posts again a batch not
// acknowledged within `ack_timeout`, or one whose channel the collector no longer knows. A
// collector that refuses the ack query (acknowledgement disabled) is taken as one without: its
// answer to a post is the delivery, told once.
class SplunkOutput final : public Hook {
 public:
  SplunkOutput(SplunkSettings settings, OutputEnv env);
  ~SplunkOutput() override;

  // panic to debug: events, CEF lines and error records all reach the collector.
  std::span<const Level> levels() const override { return kPanicToDebug; }

  // Queues the record. Called under the logger's lock.
  Outcome fire(const Record& record) override;
  // Waits until every record queued so far has been posted or lost and, with indexer
  // acknowledgement, acknowledged or timed out.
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
  void settle(Batch batch, const Outcome& outcome);
  // The batch was posted and the answer carried an ackId: it waits (true), unless acknowledgement
  // is known off.
  bool awaitAck(Batch batch);
  void runAcks();
  void askAcks();
  // Batches whose answer will never come go back to the queue to be posted again.
  void postAgain(std::vector<std::vector<Queued>> batches);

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
  // The ack thread's: its own handle on the collector, and the batches waiting for their ids.
  std::string ack_url_;
  CurlEasy ack_curl_;
  std::string ack_answer_;
  std::string ack_body_;
  std::mutex ack_mutex_;  // everything below
  std::condition_variable ack_changed_;
  SplunkAckWait<std::vector<Queued>> acks_;
  bool acks_off_ = false;      // the collector refused the ack query
  std::size_t unsettled_ = 0;  // records taken by fire() and not yet settled
  std::atomic<bool> ack_stop_{false};
  std::thread acker_;
  SenderPool<Queued> pool_;  // last: its thread ends before the members it uses go
};

Result<HookPtr> makeSplunkOutput(SplunkSettings settings, OutputEnv env);

}  // namespace kestrune
