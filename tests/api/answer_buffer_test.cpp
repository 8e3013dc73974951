#include "api/answer_buffer.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Bytes of [data, data + bytes) that are resident.
std::size_t residentBytes(const char* data, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (mincore(const_cast<char*>(data), bytes, pages.data()) != 0) return bytes;
  std::size_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) * page;
  return resident;
}

TEST(AnswerBufferTest, MemoryBecomesResidentOnlyAFewMiBAheadOfTheBodyWhateverTheLengthSaid) {
  constexpr std::size_t kLimit = std::size_t{256} << 20;
  constexpr std::size_t kBody = std::size_t{3} << 20;
  AnswerBuffer buffer;
  ASSERT_TRUE(buffer.setLimit(kLimit));
  ASSERT_TRUE(buffer.reserve(kLimit));  // a length the answer never delivers
  std::string piece(100'000, 'x');
  while (buffer.size() < kBody) ASSERT_TRUE(buffer.append(piece.data(), piece.size()));

  const std::size_t resident = residentBytes(buffer.data(), buffer.committed());
  EXPECT_GE(resident, buffer.size());
  EXPECT_LE(resident, buffer.size() + (std::size_t{8} << 20));
  // Every byte landed where it was put.
  EXPECT_EQ(buffer.view().find_first_not_of('x'), std::string_view::npos);
  EXPECT_EQ(buffer.size() % piece.size(), 0u);
}

}  // namespace
}  // namespace kestrune
