#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "outputs/output_env.hpp"
#include "outputs/runtime/retry_policy.hpp"

namespace kestrune {

// An output's view of its receiver. While the receiver is down the next attempt (a connection or
// a send) is due only after the retry policy's delay, and the records in between fail at once with
// the last reason. Each outage is told twice: "Output receiver down; retrying with a growing
// delay" (output, address, reason) when it begins, "Output receiver back" (down_seconds,
// records_failed_while_down) when it ends; the output's up gauge follows. One caller at a time.
class OutputHealth {
 public:
  // `address` names the receiver in what is told ("tcp 127.0.0.1:514").
  OutputHealth(const OutputEnv& env, std::string address, RetryPolicy policy);

  bool down() const { return down_since_.has_value(); }
  // Whether an attempt may be made now: always while up.
  bool due() const;
  // How long until the next attempt is due; zero while up or when it is due.
  std::chrono::nanoseconds untilDue() const;
  // The reason the receiver is down, for records failed while waiting.
  const Error& lastError() const { return last_error_; }

  // An attempt failed; the first failure after being up is told.
  void failed(const Error& why);
  // Down from the start: set-up already said so, so nothing more is told until it is back.
  void downAtStart(const Error& why);
  // An attempt succeeded; after an outage, the return is told.
  void succeeded();
  // Records failed while down, told with the return.
  void failedWhileDown(std::int64_t records) { failed_while_down_ += records; }

 private:
  std::chrono::nanoseconds now() const;
  void markDown(const Error& why);

  const OutputEnv& env_;
  const std::string address_;
  const RetryPolicy policy_;
  std::optional<std::chrono::nanoseconds> down_since_;
  std::chrono::nanoseconds next_attempt_{0};
  std::chrono::nanoseconds delay_{0};
  Error last_error_;
  std::int64_t failed_while_down_ = 0;
};

}  // namespace kestrune
