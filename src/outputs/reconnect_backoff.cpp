/*
 * Keeps the retry clock of one receiver: each reported failure pushes the next attempt further
 * away, and a reported success ends the wait. Whether down_since_ holds a time is the whole
 * up/down state; the first failure sets it and later ones leave it, so an outage is measured from
 * its start. The environment is held by reference and must outlive this object.
 */
#include "outputs/reconnect_backoff.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {

ReconnectBackoff::ReconnectBackoff(const OutputEnv& env, std::string address)
    : env_(env), address_(std::move(address)) {}

std::chrono::nanoseconds ReconnectBackoff::now() const { return env_.clockRef().monotonic(); }

bool ReconnectBackoff::due() const { return !down_since_ || now() >= next_attempt_; }

void ReconnectBackoff::scheduleNext() {
  // Zero marks a fresh outage. The waits run 1, 2, 4, 8, 16, 32 s, then 64 is cut to 60.
  delay_ = delay_.count() == 0 ? std::chrono::nanoseconds(kFirstDelay)
                               : std::min<std::chrono::nanoseconds>(delay_ * 2, kLongestDelay);
  next_attempt_ = now() + delay_;
}

void ReconnectBackoff::failed(const Error& why) {
  last_error_ = why;
  // Read before down_since_ is set, or the first failure would look like a repeat and go untold.
  const bool was_up = !down_since_;
  if (was_up) down_since_ = now();
  scheduleNext();
  if (!was_up) return;
  env_.countersRef().up.store(false, std::memory_order_relaxed);
  env_.tell(Level::Error, "Output receiver down; retrying with a growing delay",
            {{"output", env_.name}, {"address", address_}, {"error", why}});
}

void ReconnectBackoff::downAtStart(const Error& why) {
  last_error_ = why;
  down_since_ = now();
  env_.countersRef().up.store(false, std::memory_order_relaxed);
  scheduleNext();
}

void ReconnectBackoff::succeeded() {
  if (!down_since_) return;
  const auto away = now() - *down_since_;
  down_since_.reset();
  delay_ = {};
  env_.countersRef().up.store(true, std::memory_order_relaxed);
  env_.tell(Level::Info, "Output receiver back",
            {{"output", env_.name},
             {"address", address_},
             {"down_seconds",
              static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(away).count())},
             {"records_failed_while_down", failed_while_waiting_}});
  failed_while_waiting_ = 0;
}

}  // namespace kestrune
