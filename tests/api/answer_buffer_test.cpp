#include "api/answer_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(AnswerBufferTest, GrowsInPlaceUpToTheLimitWithPaddingBehind) {
  constexpr std::size_t kLimit = std::size_t{8} << 20;  // spans several huge pages
  AnswerBuffer buffer;
  ASSERT_TRUE(buffer.setLimit(kLimit));
  const std::string piece(300'000, 'x');
  ASSERT_TRUE(buffer.append("{", 1));
  const char* start = buffer.data();
  while (buffer.size() + piece.size() <= kLimit)
    ASSERT_TRUE(buffer.append(piece.data(), piece.size()));
  EXPECT_EQ(buffer.data(), start) << "the body never moves as it grows";
  EXPECT_GE(buffer.committed(), buffer.size() + AnswerBuffer::kPadding);
  EXPECT_EQ(buffer.view().front(), '{');
  EXPECT_EQ(buffer.view().back(), 'x');

  // Past the limit nothing is added; up to it exactly, everything is.
  const std::size_t room = kLimit - buffer.size();
  EXPECT_FALSE(buffer.append(piece.data(), room + 1));
  ASSERT_TRUE(buffer.append(piece.data(), room));
  EXPECT_EQ(buffer.size(), kLimit);
  // The padding is there to read.
  EXPECT_GE(buffer.committed(), kLimit + AnswerBuffer::kPadding);
  volatile char past = buffer.data()[kLimit + AnswerBuffer::kPadding - 1];
  (void)past;
}

TEST(AnswerBufferTest, ReuseKeepsTheSpanForAnEqualOrSmallerLimitAndEmptiesTheBody) {
  AnswerBuffer buffer;
  EXPECT_FALSE(buffer.append("a", 1)) << "no limit set: no room";
  ASSERT_TRUE(buffer.setLimit(1000));
  ASSERT_TRUE(buffer.append("abc", 3));
  const char* start = buffer.data();
  ASSERT_TRUE(buffer.setLimit(10));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.data(), start);
  EXPECT_FALSE(buffer.append("0123456789a", 11));
  ASSERT_TRUE(buffer.append("0123456789", 10));
  EXPECT_EQ(buffer.view(), "0123456789");

  AnswerBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.view(), "0123456789");
  EXPECT_TRUE(buffer.view().empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

  // A reserve from a lying length is capped at the limit and fails nothing.
  ASSERT_TRUE(moved.setLimit(100));
  EXPECT_TRUE(moved.reserve(std::size_t{1} << 40));
  EXPECT_LE(moved.committed(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace kestrune
