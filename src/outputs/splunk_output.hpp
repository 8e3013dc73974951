#pragma once
#include <chrono>
#include <span>
#include <string>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/splunk_body.hpp"
#include "util/curl.hpp"

namespace kestrune {

struct SplunkSettings {
  std::string url;  // the collector's event endpoint, used verbatim
  std::string token;
  SplunkEnvelope envelope;
  // One limit for the whole exchange: connecting, sending, waiting and reading the answer.
  std::chrono::milliseconds timeout{20000};
};

// Posts each record to a Splunk HTTP Event Collector, one request per record, before fire()
// returns (under the event log's lock, so one request at a time). TLS is verified against the
// system's roots (SSL_CERT_FILE / SSL_CERT_DIR when set) and the URL's host; no proxy. One handle
// serves every request, so the connection stays open between records.
class SplunkOutput final : public Hook {
 public:
  SplunkOutput(SplunkSettings settings, OutputEnv env);
  ~SplunkOutput() override;

  // panic to debug: events, CEF lines and error records all reach the collector.
  std::span<const Level> levels() const override { return kPanicToDebug; }

  // Delivered on status 200. Otherwise the error's text is the collector's answer (or the
  // transfer's failure), worth retrying on a transfer failure, a 429 or a 5xx, and failed for good
  // on any other status. The token never appears in an error.
  Outcome fire(const Record& record) override;

 private:
  const SplunkSettings settings_;
  const OutputEnv env_;
  OutputCounters& counters_;
  CurlEasy curl_;
  CurlList headers_;
  std::string body_;    // reused for every record
  std::string answer_;  // the answer's body, kept only for an error status
};

Result<HookPtr> makeSplunkOutput(SplunkSettings settings, OutputEnv env);

}  // namespace kestrune
