#include "util/clock.hpp"

#include <thread>

namespace kestrune {
namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

class SystemClock final : public Clock {
 public:
  TimeValue now() override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    TimeValue t;
    t.unix_seconds = ns / 1'000'000'000;
    t.nanos = static_cast<std::int32_t>(ns % 1'000'000'000);
    if (t.nanos < 0) {
      t.nanos += 1'000'000'000;
      t.unix_seconds -= 1;
    }
    return t;
  }
  std::chrono::nanoseconds monotonic() override {
    return std::chrono::steady_clock::now() - kProcessStart;
  }
  void sleep(std::chrono::nanoseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kestrune
