#include "util/clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/sleep_interrupt.hpp"

namespace kestrune {
namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

// A pipe that stays readable once interrupted: a sleep is a poll on its read end, so a signal
// handler ends it (and every later one) with one write, whichever thread the signal lands on.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void sleepUnlessWoken(std::chrono::nanoseconds duration) {
  const int wake = g_wake_read.load();
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec limit{static_cast<time_t>(secs.count()),
                         static_cast<long>((left - secs).count())};
    pollfd fd{wake, POLLIN, 0};  // a negative fd is ignored: a plain timed sleep
    const int n = ::ppoll(&fd, 1, &limit, nullptr);
    if (n > 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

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
    if (duration.count() > 0) sleepUnlessWoken(duration);
  }
};

}  // namespace

void prepareSleepInterrupt() {
  if (g_wake_read.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // sleeps then run their full time
  g_wake_write.store(fds[1]);
  g_wake_read.store(fds[0]);
}

void interruptSleeps() {
  g_interrupted.store(true);
  const int fd = g_wake_write.load();
  if (fd < 0) return;
  const int saved = errno;
  const char byte = 1;
  (void)!::write(fd, &byte, 1);
  errno = saved;
}

bool sleepsInterrupted() { return g_interrupted.load(std::memory_order_relaxed); }

void resumeSleeps() {
  g_interrupted.store(false);
  const int fd = g_wake_read.load();
  if (fd < 0) return;
  char drained[64];
  while (::read(fd, drained, sizeof drained) > 0) {
  }
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kestrune
