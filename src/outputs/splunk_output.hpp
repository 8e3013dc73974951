#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "log/hook.hpp"
#include "outputs/splunk_body.hpp"
#include "util/curl.hpp"
#include "util/metrics.hpp"

namespace kestrune {

class Clock;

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
class SplunkOutput : public Hook {
 public:
  explicit SplunkOutput(SplunkSettings settings, Clock* clock = nullptr);
  ~SplunkOutput() override;

  // panic to debug: events, CEF lines and error records all reach the collector.
  std::span<const Level> levels() const override { return kLevels; }

  // Success on status 200; otherwise an error whose text is the collector's answer (or the
  // transfer's failure). The token never appears in an error.
  Result<void> fire(const Record& record) override;

  std::size_t posted() const { return posted_.load(std::memory_order_relaxed); }
  std::size_t failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::array<Level, 6> kLevels = {Level::Panic,   Level::Fatal, Level::Error,
                                                   Level::Warning, Level::Info,  Level::Debug};

  SplunkSettings settings_;
  Clock* clock_;
  CurlEasy curl_;
  CurlList headers_;
  std::string body_;    // reused for every record
  std::string answer_;  // the answer's body, kept only for an error status
  std::atomic<std::size_t> posted_{0};
  std::atomic<std::size_t> failed_{0};
  OutputCounters& counters_ = outputCounters("splunk");
};

}  // namespace kestrune
