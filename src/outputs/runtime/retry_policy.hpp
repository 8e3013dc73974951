#pragma once
#include <algorithm>
#include <chrono>

namespace kestrune {

// How long an output waits before it tries its receiver again: the first delay after a failure,
// doubled after each further failure up to the longest. One policy for every output, for a new
// connection and for a resend alike; tests shorten both times.
struct RetryPolicy {
  std::chrono::nanoseconds first_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds longest_delay = std::chrono::seconds(60);

  // The delay after `previous` (zero: the first failure).
  std::chrono::nanoseconds next(std::chrono::nanoseconds previous) const {
    if (previous.count() <= 0) return std::min(first_delay, longest_delay);
    return std::min(previous * 2, longest_delay);
  }
};

}  // namespace kestrune
