/*
 * Tracks one outage at a time from the results its caller reports, with the length of each wait
 * left to the retry policy. Both ways of going down share markDown(), which changes state
 * silently; failed() adds the message. The clock is monotonic, so changes to the wall time do not
 * move the next attempt.
 */
#include "outputs/runtime/output_health.hpp"

#include <utility>

namespace kestrune {

OutputHealth::OutputHealth(const OutputEnv& env, std::string address, RetryPolicy policy)
    : env_(env), address_(std::move(address)), policy_(policy) {}

std::chrono::nanoseconds OutputHealth::now() const { return env_.clockRef().monotonic(); }

bool OutputHealth::due() const { return !down_since_ || now() >= next_attempt_; }

std::chrono::nanoseconds OutputHealth::untilDue() const {
  if (!down_since_) return {};
  // An overdue attempt would give a negative wait; it becomes zero.
  return std::max(std::chrono::nanoseconds(0), next_attempt_ - now());
}

void OutputHealth::markDown(const Error& why) {
  last_error_ = why;
  if (!down_since_) down_since_ = now();
  // The policy derives each delay from the one before; succeeded() puts it back to zero, so a new
  // outage starts the sequence over.
  delay_ = policy_.next(delay_);
  next_attempt_ = now() + delay_;
  env_.countersRef().up.store(false, std::memory_order_relaxed);
}

void OutputHealth::failed(const Error& why) {
  // Must be read before markDown(), which sets down_since_.
  const bool was_up = !down_since_;
  markDown(why);
  if (!was_up) return;
  env_.tell(Level::Error, "Output receiver down; retrying with a growing delay",
            {{"output", env_.name}, {"address", address_}, {"error", why}});
}

void OutputHealth::downAtStart(const Error& why) { markDown(why); }

void OutputHealth::succeeded() {
  if (!down_since_) return;
  const auto away = now() - *down_since_;
  down_since_.reset();
  delay_ = {};
  env_.countersRef().up.store(true, std::memory_order_relaxed);
  env_.tell(Level::Info, "Output receiver back",
            {{"output", env_.name},
             {"address", address_},
             {"down_seconds", static_cast<std::int64_t>(
                                  std::chrono::duration_cast<std::chrono::seconds>(away).count())},
             {"records_failed_while_down", failed_while_down_}});
  // Cleared only after being told, so the next outage counts from zero.
  failed_while_down_ = 0;
}

}  // namespace kestrune
