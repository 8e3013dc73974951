#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/runtime/retry_policy.hpp"
#include "outputs/splunk_body.hpp"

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
  RetryPolicy retry = {};
  // With indexer acknowledgement (the collector answers a post with an "ackId"): how often the
  // ids waited for are asked about, and how long a batch may wait before it is posted again.
  std::chrono::milliseconds ack_poll{1000};
  std::chrono::milliseconds ack_timeout{300000};
};

// Posts the event log's records to a Splunk HTTP Event Collector on the output runtime, so a slow
// or hung collector holds only this output. fire() renders the record and queues it (waiting for
// room when the queue is full, unless the process is stopping); the sender posts what is queued,
// several events in one body. A 2xx delivers the batch; a transfer failure, a 429 or a 5xx marks
// the collector down (its answer is the reason); any other status refuses the records for good,
// the collector's answer told once. A batch refused as malformed (400) is tried again one record
// at a time, since the collector names only the first event it refused. TLS is verified against
// the system's roots (SSL_CERT_FILE / SSL_CERT_DIR when set) and the URL's host; no proxy. One
// handle serves every request, so the connection stays open. The token never appears in an error.
// When the collector's answer carries an "ackId" (its token has indexer acknowledgement on), the
// batch stays in flight until POST /services/collector/ack, on the same handle and channel,
// answers that id true; the ids waited for are asked about together every `ack_poll`. A batch not
// acknowledged within `ack_timeout`, or whose channel the collector lost, is posted again (told
// at warning with its record count). A collector that refuses the ack query (acknowledgement off)
// is taken as one without: its answer to a post is the delivery, told once. Batches still waiting
// when the connection is closed (an outage, a stop) fail as worth retrying.
Result<HookPtr> makeSplunkOutput(SplunkSettings settings, OutputEnv env);

}  // namespace kestrune
