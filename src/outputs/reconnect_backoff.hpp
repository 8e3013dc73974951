#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "outputs/output_env.hpp"

namespace kestrune {

// An output's view of its receiver: while the receiver is down, a new connection is tried only
// after a growing delay (1 s, doubling to 60 s), and the records in between fail at once with the
// last reason instead of each waiting on a connection attempt. The output says once that the
// receiver is down, with the reason, and once that it is back, with how long it was away; the
// output's "up" gauge follows. One caller at a time.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kLongestDelay{60};

  // `address` names the receiver in what is said ("tcp 127.0.0.1:514").
  ReconnectBackoff(const OutputEnv& env, std::string address);

  bool down() const { return down_since_.has_value(); }
  // Whether a connection attempt may be made now: always while up.
  bool due() const;
  // The reason the receiver is down, for records failed while waiting.
  const Error& lastError() const { return last_error_; }

  // A connection or write failed; the first failure after being up is told.
  void failed(const Error& why);
  // Down from the start: the start-up line already said so, so nothing more is told.
  void downAtStart(const Error& why);
  // A connection or write succeeded; after being down, the return is told with how many records
  // failed at once while waiting.
  void succeeded();
  // Records failed at once because the next attempt was not due.
  void failedWhileWaiting(std::int64_t records = 1) { failed_while_waiting_ += records; }

 private:
  std::chrono::nanoseconds now() const;
  void scheduleNext();

  const OutputEnv& env_;
  const std::string address_;
  std::optional<std::chrono::nanoseconds> down_since_;
  std::chrono::nanoseconds next_attempt_{0};
  std::chrono::nanoseconds delay_{0};
  Error last_error_;
  std::int64_t failed_while_waiting_ = 0;
};

}  // namespace kestrune
