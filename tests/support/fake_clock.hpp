#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "util/clock.hpp"

namespace kestrune::testing {

// The tests' clock. Time stands still but for sleeps: each sleep is recorded, returns at once and
// moves both readings on by its duration, so a 30-second wait takes no time.
//
// It can also hold a thread where it reads the time (holdReadings) or sleeps (holdSleeps), for
// tests that must catch a sender thread at that point: a held reading waits for open(), a held
// sleep for release() or open().
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimeValue now = {1700000000, 0},
                     std::chrono::nanoseconds monotonic = std::chrono::nanoseconds(0));

  TimeValue now() override;
  std::chrono::nanoseconds monotonic() override;
  void sleep(std::chrono::nanoseconds duration) override;

  // Every sleep so far, in order.
  std::vector<std::chrono::nanoseconds> sleeps() const;

  void holdReadings();
  void holdSleeps();
  // Lets n more held sleeps return.
  void release(std::size_t n = 1);
  // Lets every held reading and sleep go, now and from now on.
  void open();
  // Wait until n readings (or n sleeps) have begun; false when the limit passed first.
  bool waitForReadings(std::size_t n, std::chrono::milliseconds limit);
  bool waitForSleeps(std::size_t n, std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimeValue now_;
  std::chrono::nanoseconds monotonic_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::size_t readings_ = 0;
  bool readings_held_ = false;
  bool sleeps_held_ = false;
  std::size_t released_ = 0;
  bool open_ = false;
};

}  // namespace kestrune::testing
