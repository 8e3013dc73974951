#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/line_receiver.hpp"
#include "util/clock.hpp"

namespace kestrune::testing {

// LineReceiver (support/line_receiver.hpp) stands in for Logstash itself.

// A clock whose sleep() waits until the test lets it go: each sleep is recorded, and returns once
// the test has released that many sleeps (or opened the gate for good).
class GateClock : public Clock {
 public:
  TimeValue now() override { return systemClock().now(); }
  std::chrono::nanoseconds monotonic() override { return systemClock().monotonic(); }
  void sleep(std::chrono::nanoseconds duration) override;

  // Lets n more sleeps return.
  void release(std::size_t n = 1);
  void open();
  // Waits until n sleeps have begun; false on time-out.
  bool waitForSleeps(std::size_t n, std::chrono::milliseconds limit);
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::size_t released_ = 0;
  bool open_ = false;
};

// The text of a file that grows while the test reads it.
std::string readFile(int fd);

}  // namespace kestrune::testing
