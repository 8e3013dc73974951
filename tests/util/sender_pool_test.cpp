/*
 * Checks SenderPool, a bounded queue served by worker threads, under the Block and DropNew
 * overflow policies. Tests that need a full queue use a single worker and hold it in Gate::handle:
 * once waitEntered(1) returns, the first item is with the worker and no longer takes up room, so
 * the next submits fill the queue by a known count. Opening the gate lets the rest through, and
 * results are read after drain or stop has waited for the handlers.
 */
#include "util/sender_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A handler that holds every item until the test opens the gate.
struct Gate {
  // Guards open and seen; entered is atomic, so waitEntered can poll it without this lock.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> seen;
  std::atomic<int> entered{0};

  void handle(int& item) {
    // Counted before the wait, so that the test learns of an item while it is still held.
    entered.fetch_add(1);
    std::unique_lock lock(mu);
    // The wait gives up mu while it sleeps, or release could not set open. The condition also lets
    // items straight through that arrive after the gate was opened.
    cv.wait(lock, [&] { return open; });
    seen.push_back(item);
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void waitEntered(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (entered.load() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    // A failed ASSERT leaves only this function; the calling test runs on with the failure
    // recorded.
    ASSERT_GE(entered.load(), n);
  }
};

TEST(SenderPool, HandlesEveryItemInOrderAndDrains) {
  std::vector<int> seen;
  SenderPool<int> pool({.capacity = 4, .policy = OverflowPolicy::Block, .threads = 1},
                       [&](int& i) { seen.push_back(i); });
  // 100 items go through a queue of 4, so submit may have to wait for room, yet it refuses none.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.submit(i));
  ASSERT_TRUE(pool.drain(10s));
  // The handler fills seen without a lock. That works because there is one worker, which also
  // keeps the order, and because the test looks only after the drain.
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(pool.handled(), 100u);
  EXPECT_EQ(pool.dropped(), 0u);
}

TEST(SenderPool, DropNewCountsWhatFindsTheQueueFull) {
  Gate gate;
  SenderPool<int> pool({.capacity = 2, .policy = OverflowPolicy::DropNew, .threads = 1},
                       [&](int& i) { gate.handle(i); });
  ASSERT_TRUE(pool.submit(0));
  gate.waitEntered(1);  // the worker holds item 0; the queue is empty again
  // Items 1 and 2 take both places; 3 and 4 are refused and counted, and are missing from seen at
  // the end.
  EXPECT_TRUE(pool.submit(1));
  EXPECT_TRUE(pool.submit(2));
  EXPECT_FALSE(pool.submit(3));
  EXPECT_FALSE(pool.submit(4));
  EXPECT_EQ(pool.dropped(), 2u);
  EXPECT_FALSE(pool.drain(20ms));  // still held
  gate.release();
  ASSERT_TRUE(pool.drain(10s));
  EXPECT_EQ(gate.seen, (std::vector<int>{0, 1, 2}));
}

TEST(SenderPool, BlockWaitsForRoomAndStopWakesABlockedCaller) {
  Gate gate;
  SenderPool<int> pool({.capacity = 1, .policy = OverflowPolicy::Block, .threads = 1},
                       [&](int& i) { gate.handle(i); });
  ASSERT_TRUE(pool.submit(0));
  gate.waitEntered(1);
  ASSERT_TRUE(pool.submit(1));  // fills the queue
  auto blocked = std::async(std::launch::async, [&] { return pool.submit(2); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);  // waits for room

  // Runs on its own thread because stop waits for the worker, which the gate still holds. The
  // blocked submit has to return before the gate is opened, so it is the stop and not new room
  // that ends its wait.
  auto stopped = std::async(std::launch::async, [&] { pool.stop(); });
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());  // the stop refused it
  gate.release();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gate.seen, (std::vector<int>{0, 1}));  // what was queued is still handled
  EXPECT_FALSE(pool.submit(3));
}

// The give-up predicate is for flags no one can notify (a signal handler's): it is asked while the
// queue stays full, and its answer alone ends the wait.
TEST(SenderPool, SubmitUnlessWaitsForRoomUntilItsPredicateGivesUp) {
  Gate gate;
  SenderPool<int> pool({.capacity = 1, .policy = OverflowPolicy::Block, .threads = 1},
                       [&](int& i) { gate.handle(i); });
  std::atomic<bool> give_up{false};
  std::atomic<int> asked{0};
  const auto predicate = [&] {
    asked.fetch_add(1);
    return give_up.load();
  };
  ASSERT_TRUE(pool.submitUnless(0, predicate));
  gate.waitEntered(1);
  ASSERT_TRUE(pool.submitUnless(1, predicate));  // fills the queue
  EXPECT_EQ(asked.load(), 0) << "not asked while there is room";
  auto waiting = std::async(std::launch::async, [&] { return pool.submitUnless(2, predicate); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);  // waits for room
  give_up = true;
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_GE(asked.load(), 1);

  give_up = false;
  // The predicate now answers false, so only room can end this wait. Item 2 was given up earlier
  // and so is absent from seen below.
  auto gets_room = std::async(std::launch::async, [&] { return pool.submitUnless(3, predicate); });
  gate.release();
  ASSERT_EQ(gets_room.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(gets_room.get());
  ASSERT_TRUE(pool.drain(10s));
  EXPECT_EQ(gate.seen, (std::vector<int>{0, 1, 3}));
}

// A batch handler takes what is queued when it asks, up to the bound, in order.
TEST(SenderPool, ABatchHandlerTakesWhatIsQueuedUpToTheBound) {
  Gate gate;
  std::vector<std::vector<int>> batches;
  SenderPool<int> pool({.capacity = 16, .policy = OverflowPolicy::Block, .threads = 1, .batch = 3},
                       SenderPool<int>::BatchHandler([&](std::vector<int>& items) {
                         // The gate holds the worker inside its first batch, which has item 0
                         // alone because nothing else was queued when it was taken.
                         for (int& i : items) gate.handle(i);
                         batches.push_back(items);
                       }));
  ASSERT_TRUE(pool.submit(0));
  gate.waitEntered(1);
  // Five items gather behind the held worker; with a bound of 3 they leave as {1, 2, 3} and {4,
  // 5}.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(pool.submit(i));
  gate.release();
  ASSERT_TRUE(pool.drain(10s));
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0}, {1, 2, 3}, {4, 5}}));
  EXPECT_EQ(pool.handled(), 6u);
}

TEST(SenderPool, SeveralWorkersShareTheQueue) {
  // Atomic because three workers add to it at once. The order among them is open, so only the sum
  // is checked: 1000 * 1001 / 2 = 500500.
  std::atomic<int> sum{0};
  SenderPool<int> pool({.capacity = 16, .policy = OverflowPolicy::Block, .threads = 3},
                       [&](int& i) { sum += i; });
  for (int i = 1; i <= 1000; ++i) pool.submit(i);
  ASSERT_TRUE(pool.drain(10s));
  EXPECT_EQ(sum.load(), 500500);
}

}  // namespace
}  // namespace kestrune
