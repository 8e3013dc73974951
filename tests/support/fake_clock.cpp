/*
 * A clock that moves on by the sleeps asked of it and can block its callers at chosen points. One
 * mutex guards all its state and one condition variable serves both directions: callers announce
 * that they have arrived, tests announce that they may go on. As the waiters have different
 * conditions, each change wakes them all.
 */
#include "support/fake_clock.hpp"

namespace kestrune::testing {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Adding 1.2 s to {10, 900000000} gives 1100000000 nanos, which carries to {12, 100000000}. A
// negative duration borrows instead: {10, 0} less 0.5 s is {9, 500000000}.
TimeValue later(TimeValue t, std::chrono::nanoseconds by) {
  const std::int64_t nanos = t.nanos + by.count() % kNanosPerSecond;
  t.unix_seconds += by.count() / kNanosPerSecond + nanos / kNanosPerSecond;
  t.nanos = static_cast<std::int32_t>(nanos % kNanosPerSecond);
  if (t.nanos < 0) {
    t.nanos += kNanosPerSecond;
    t.unix_seconds -= 1;
  }
  return t;
}

}  // namespace

FakeClock::FakeClock(TimeValue now, std::chrono::nanoseconds monotonic)
    : now_(now), monotonic_(monotonic) {}

TimeValue FakeClock::now() {
  std::unique_lock lock(mu_);
  // Counted before the wait, so waitForReadings() sees a reading that is still held. The time is
  // taken after it and includes sleeps made meanwhile.
  ++readings_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_ || !readings_held_; });
  return now_;
}

std::chrono::nanoseconds FakeClock::monotonic() {
  std::lock_guard lock(mu_);
  return monotonic_;
}

void FakeClock::sleep(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(duration);
  const std::size_t mine = sleeps_.size();
  // Time moves before the thread blocks, so other threads see the later time while this sleep is
  // held.
  now_ = later(now_, duration);
  monotonic_ += duration;
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_ || !sleeps_held_ || released_ >= mine; });
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::holdReadings() {
  std::lock_guard lock(mu_);
  readings_held_ = true;
}

void FakeClock::holdSleeps() {
  std::lock_guard lock(mu_);
  sleeps_held_ = true;
}

void FakeClock::release(std::size_t n) {
  std::lock_guard lock(mu_);
  // Adds up and is kept, so a release made before its sleep begins still counts.
  released_ += n;
  changed_.notify_all();
}

void FakeClock::open() {
  std::lock_guard lock(mu_);
  // Nothing resets this, so holds asked for afterwards have no effect.
  open_ = true;
  changed_.notify_all();
}

bool FakeClock::waitForReadings(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return readings_ >= n; });
}

bool FakeClock::waitForSleeps(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return sleeps_.size() >= n; });
}

}  // namespace kestrune::testing
