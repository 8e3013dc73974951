#include "util/line_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(LineQueue, HandsOverEveryWaitingLineInOrderAndRefusesPastItsBound) {
  LineQueue queue(3);
  EXPECT_TRUE(queue.push("one\n", 1));
  EXPECT_TRUE(queue.push("", 2));
  EXPECT_TRUE(queue.push("three\n", 3));
  EXPECT_FALSE(queue.push("four\n", 4)) << "full";

  LineQueue::Batch batch;
  batch.bytes = "left from before";
  batch.ends = {4};
  batch.tickets = {9};
  ASSERT_TRUE(queue.take(batch));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.line(0), "one\n");
  EXPECT_EQ(batch.line(1), "");
  EXPECT_EQ(batch.line(2), "three\n");
  EXPECT_EQ(batch.tickets, (std::vector<std::uint64_t>{1, 2, 3}));

  // Room again while the sender works; the queue is drained only once it is done.
  EXPECT_TRUE(queue.push("five\n", 5));
  EXPECT_FALSE(queue.waitDrained(0ms));
  ASSERT_TRUE(queue.take(batch));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch.line(0), "five\n");
  EXPECT_FALSE(queue.waitDrained(0ms));
  queue.done();
  EXPECT_TRUE(queue.waitDrained(0ms));
}

TEST(LineQueue, CloseHandsOverWhatIsLeftThenEndsAWaitingSender) {
  LineQueue queue(8);
  ASSERT_TRUE(queue.push("last\n", 7));
  LineQueue::Batch batch;
  std::vector<std::string> taken;
  std::thread sender([&] {
    while (queue.take(batch)) {
      for (std::size_t i = 0; i < batch.size(); ++i) taken.emplace_back(batch.line(i));
      queue.done();
    }
  });
  ASSERT_TRUE(queue.waitDrained(5s));
  queue.close();
  sender.join();  // a take() waiting on an empty queue returns once it is closed
  EXPECT_EQ(taken, (std::vector<std::string>{"last\n"}));
  EXPECT_FALSE(queue.push("after\n", 8));
}

// A sender with lines in flight wakes now and then without lines to take.
TEST(LineQueue, TakeWithinTellsNothingFromLinesFromClosed) {
  LineQueue queue(4);
  LineQueue::Batch batch;
  EXPECT_EQ(queue.takeWithin(batch, 1ms), LineQueue::Taken::Nothing);
  EXPECT_EQ(batch.size(), 0u);
  ASSERT_TRUE(queue.push("one\n", 1));
  ASSERT_EQ(queue.takeWithin(batch, 5s), LineQueue::Taken::Lines);
  EXPECT_EQ(batch.line(0), "one\n");
  queue.done();
  ASSERT_TRUE(queue.push("two\n", 2));
  queue.close();
  EXPECT_EQ(queue.takeWithin(batch, 5s), LineQueue::Taken::Lines) << "what is left still goes";
  queue.done();
  EXPECT_EQ(queue.takeWithin(batch, 5s), LineQueue::Taken::Closed);
}

}  // namespace
}  // namespace kestrune
