// The loop's wait in slices: every ping falls within ping_every of the last (or of the start), the
// slices add up to the whole wait, and a stop ends the wait at the next slice.
#include "run/watchdog_sleep.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "util/clock.hpp"
#include "util/sleep_interrupt.hpp"

namespace kestrune {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Records each sleep and the virtual time of each ping; can raise the stop after some sleeps.
class RecordingClock final : public Clock {
 public:
  TimeValue now() override { return {}; }
  nanoseconds monotonic() override { return elapsed; }
  void sleep(nanoseconds d) override {
    sleeps.push_back(d);
    elapsed += d;
    if (sleeps.size() == interrupt_after) interruptSleeps();
  }
  std::vector<nanoseconds> sleeps;
  nanoseconds elapsed{0};
  std::size_t interrupt_after = 0;  // 0: never
};

TEST(WatchdogSleep, SlicesTheWaitAndPingsBetweenSlices) {
  struct Case {
    nanoseconds wait;
    nanoseconds ping_every;
    std::vector<nanoseconds> sleeps;
    std::vector<nanoseconds> pings_at;
  };
  const std::vector<Case> cases = {
      // No watchdog: one sleep, no ping.
      {seconds(90), nanoseconds(0), {seconds(90)}, {}},
      // A wait shorter than the slice: the cycle's own ping suffices.
      {seconds(5), seconds(30), {seconds(5)}, {}},
      // An exact multiple: no ping after the last slice, the cycle pings next.
      {seconds(90),
       seconds(30),
       {seconds(30), seconds(30), seconds(30)},
       {seconds(30), seconds(60)}},
      // A remainder: the last slice is short.
      {milliseconds(2500),
       seconds(1),
       {seconds(1), seconds(1), milliseconds(500)},
       {seconds(1), seconds(2)}},
  };
  for (const auto& c : cases) {
    RecordingClock clock;
    std::vector<nanoseconds> pings_at;
    sleepPinging(clock, c.wait, c.ping_every, [&] { pings_at.push_back(clock.elapsed); });
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.wait.count();
    EXPECT_EQ(pings_at, c.pings_at) << c.wait.count();
  }
}

TEST(WatchdogSleep, AStopEndsTheWaitAtTheSliceInHand) {
  RecordingClock clock;
  clock.interrupt_after = 2;
  int pings = 0;
  sleepPinging(clock, std::chrono::hours(24), seconds(1), [&] { ++pings; });
  resumeSleeps();
  EXPECT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(pings, 1);
}

}  // namespace
}  // namespace kestrune
