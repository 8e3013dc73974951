#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "report/dsn.hpp"
#include "report/error_reporter.hpp"
#include "util/curl.hpp"
#include "util/sender_pool.hpp"

namespace kestrune {

struct SentryOptions {
  std::string dsn;  // empty: captures are accepted and dropped
  std::string release;
  std::string environment;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds request_timeout{5000};
  std::size_t queue_capacity = 64;
  // Told from the sender's thread when a report cannot be delivered (a refused connection, a TLS
  // failure, an error status): once per kind of failure, again only after a delivery succeeded.
  // The text never holds the DSN's keys.
  std::function<void(const std::string& reason)> on_failure;
};

// Sends each captured error as one event to the store endpoint of a Sentry-protocol service,
// from one background thread. capture() never blocks: when the queue is full the report is
// dropped. Destroying the reporter aborts a report in flight and drops those still queued.
class SentryReporter final : public ErrorReporter {
 public:
  SentryReporter(Dsn dsn, SentryOptions options);
  ~SentryReporter() override;
  SentryReporter(const SentryReporter&) = delete;
  SentryReporter& operator=(const SentryReporter&) = delete;

  void capture(const Error& error) override;
  bool flush(std::chrono::milliseconds limit) override;

  // Reports that reached the service with a success status.
  std::size_t delivered() const { return delivered_.load(); }

 private:
  CurlEasy storeClient();
  void deliver(const std::string& body);
  void tellFailure(std::string reason);
  std::string renderEvent(const Error& error) const;

  const Dsn dsn_;
  const SentryOptions options_;
  const std::string store_url_;
  const std::string auth_header_;
  const std::string server_name_;
  const CurlList headers_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> delivered_{0};
  std::string last_failure_;  // the sender's own: the failure told last, "" after a success
  char curl_error_[CURL_ERROR_SIZE] = {};
  const CurlEasy curl_;           // used by the pool's one worker only
  SenderPool<std::string> pool_;  // last: its worker stops before the rest goes
};

// The reporter the options call for: a SentryReporter, or one that drops every capture when the
// DSN is empty. A DSN that does not parse is an error.
Result<ErrorReporterPtr> makeErrorReporter(const SentryOptions& options);

}  // namespace kestrune
