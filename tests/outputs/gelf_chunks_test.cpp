/*
 * Feeds payloads of chosen sizes to sendGelfDatagrams and checks how they are cut into GELF
 * datagrams, first over real UDP to a receiver that puts them together again, then through an
 * in-memory writer. The writer is a callback, so FakeWriter can keep the datagrams or fail at a
 * chosen one. expectChunks holds the header rules that the chunking tests share. The last test
 * covers GzipCompressor, whose one instance must give valid output for inputs of very different
 * sizes in turn.
 */
#include "outputs/gelf_chunks.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <random>

#include "outputs/gelf_receiver.hpp"
#include "util/gzip.hpp"
#include "util/net.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The same n and seed give the same bytes, so a failure can be repeated. Random bytes also make a
// swapped or lost chunk show up in the joined text.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Collects the datagrams it is given; can be told to fail or cut one of them short.
struct FakeWriter {
  std::vector<std::string> datagrams;
  // Both indexes count from zero over the datagrams stored so far, and SIZE_MAX means never.
  std::size_t fail_at = SIZE_MAX;
  std::size_t short_at = SIZE_MAX;

  // The returned callback points back to this object, which must stay alive and in place while it
  // is in use.
  DatagramWriter writer() {
    return [this](std::string_view d) -> Result<std::size_t> {
      const std::size_t n = datagrams.size();
      // A failed datagram is not stored, while a short one is stored whole and then reported as
      // one byte less.
      if (n == fail_at) return fail("write udp 127.0.0.1:9: connection refused", ErrorKind::Net);
      datagrams.emplace_back(d);
      return n == short_at ? d.size() - 1 : d.size();
    };
  }
};

// What every chunk of one message shares, and what it carries.
void expectChunks(const std::vector<std::string>& datagrams, const std::string& message) {
  // An ASSERT here leaves this helper, not the test that called it.
  ASSERT_FALSE(datagrams.empty());
  std::string joined;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const std::string& d = datagrams[i];
    ASSERT_GE(d.size(), kGelfChunkHeader);
    EXPECT_LE(d.size(), kGelfDatagramLimit);
    EXPECT_EQ(d.substr(0, 2), "\x1e\x0f");
    EXPECT_EQ(d.substr(2, 8), datagrams[0].substr(2, 8)) << "one message id per message";
    // Read as unsigned, since a count of 128 would be negative in a signed char.
    EXPECT_EQ(static_cast<unsigned char>(d[10]), i);
    EXPECT_EQ(static_cast<unsigned char>(d[11]), datagrams.size());
    joined += d.substr(kGelfChunkHeader);
  }
  EXPECT_EQ(joined, message);
}

TEST(GelfChunks, SizesAroundTheLimitGiveOneTwoOrThreeDatagramsOverRealUdp) {
  testing::GelfReceiver receiver;
  auto socket = dial(Network::Udp, receiver.address());
  ASSERT_TRUE(socket) << socket.error().message;
  std::string buffer;
  const DatagramWriter udp = [&](std::string_view d) -> Result<std::size_t> {
    return static_cast<std::size_t>(::send(socket->get(), d.data(), d.size(), 0));
  };

  struct Case {
    std::size_t size, datagrams, last_data;
  };
  // A chunk carries 1408 bytes after its 12-byte header. 1421 bytes are one over the limit and
  // give 1408 + 13. 2816 is exactly 2 * 1408 and still gives a third chunk with no data, because
  // the count is size / 1408 + 1.
  const Case cases[] = {{1420, 1, 1420}, {1421, 2, 13}, {2815, 2, 1407}, {2816, 3, 0}};
  // The receiver keeps the datagrams of earlier cases, so the expected number is a running total.
  std::size_t expected_datagrams = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string compressed = randomBytes(c.size, static_cast<unsigned>(i));
    ASSERT_TRUE(sendGelfDatagrams(compressed, buffer, udp));
    expected_datagrams += c.datagrams;

    const auto payloads = receiver.waitForPayloads(i + 1, 10s);
    ASSERT_EQ(payloads.size(), i + 1) << "case " << c.size;
    EXPECT_EQ(payloads.back(), compressed) << "reassembled whole and in order";
    const auto datagrams = receiver.datagrams();
    ASSERT_EQ(datagrams.size(), expected_datagrams) << "case " << c.size;
    if (c.datagrams == 1) {
      EXPECT_EQ(datagrams.back(), compressed) << "unchunked: the payload itself";
    } else {
      const std::vector<std::string> chunks(datagrams.end() - c.datagrams, datagrams.end());
      expectChunks(chunks, compressed);
      EXPECT_EQ(chunks.back().size(), kGelfChunkHeader + c.last_data);
    }
  }
}

TEST(GelfChunks, AtMost128ChunksAndNothingSentAbove) {
  std::string buffer;
  FakeWriter most;
  // One byte below 128 full chunks is the largest payload that fits: the full 128 * 1408 would
  // need an empty 129th chunk.
  const std::string largest = randomBytes(128 * kGelfChunkData - 1, 1);
  ASSERT_TRUE(sendGelfDatagrams(largest, buffer, most.writer()));
  ASSERT_EQ(most.datagrams.size(), 128u);
  expectChunks(most.datagrams, largest);

  FakeWriter refused;
  auto sent = sendGelfDatagrams(randomBytes(128 * kGelfChunkData, 2), buffer, refused.writer());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "msg too large, would need 129 chunks");
  // The size is checked before the first write, so a refused message leaves no partial set of
  // chunks at the receiver.
  EXPECT_TRUE(refused.datagrams.empty());
  sent = sendGelfDatagrams(randomBytes(300 * kGelfChunkData, 3), buffer, refused.writer());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "msg too large, would need 301 chunks");
  EXPECT_TRUE(refused.datagrams.empty());
}

TEST(GelfChunks, EachMessageGetsItsOwnRandomId) {
  std::string buffer;
  const std::string message = randomBytes(3000, 4);
  FakeWriter a, b;
  ASSERT_TRUE(sendGelfDatagrams(message, buffer, a.writer()));
  ASSERT_TRUE(sendGelfDatagrams(message, buffer, b.writer()));
  expectChunks(a.datagrams, message);
  expectChunks(b.datagrams, message);
  EXPECT_NE(a.datagrams[0].substr(2, 8), b.datagrams[0].substr(2, 8));
}

TEST(GelfChunks, FailedOrShortWritesEndTheMessageWithTheirError) {
  struct Case {
    std::size_t size, fail_at, short_at;
    std::string error;
    std::size_t datagrams;
  };
  // Chunks are numbered from 0 in the errors, and writing stops at the first bad one. 3000 bytes
  // make chunks of 1408, 1408 and 184 bytes, so the last datagram is 184 + 12 = 196 long and a
  // short write of it reads 195/196.
  const Case cases[] = {
      {100, 0, SIZE_MAX, "write udp 127.0.0.1:9: connection refused", 0},
      {1420, SIZE_MAX, 0, "bad write (1419/1420)", 1},
      {3000, 1, SIZE_MAX, "Write (chunk 1/3): write udp 127.0.0.1:9: connection refused", 1},
      {3000, SIZE_MAX, 0, "Write len: (chunk 0/3) (1419/1420)", 1},
      {3000, SIZE_MAX, 2, "Write len: (chunk 2/3) (195/196)", 3},
  };
  std::string buffer;
  for (const auto& c : cases) {
    FakeWriter writer;
    writer.fail_at = c.fail_at;
    writer.short_at = c.short_at;
    auto sent = sendGelfDatagrams(randomBytes(c.size, 5), buffer, writer.writer());
    ASSERT_FALSE(sent) << c.error;
    EXPECT_EQ(sent.error().message, c.error);
    EXPECT_EQ(writer.datagrams.size(), c.datagrams) << c.error;
  }
}

TEST(Gzip, OneReusedCompressorMakesValidGzipMembersAtTheFastestLevel) {
  GzipCompressor gzip(1);
  // Messages up to 8192 bytes take the fixed codes, larger ones the general compressor.
  const std::string inputs[] = {"",
                                "{\"version\":\"1.1\"}",
                                std::string(100000, 'a'),
                                randomBytes(70000, 6),
                                "again after a large one",
                                randomBytes(GzipCompressor::kFixedCodesUpTo, 7),
                                randomBytes(GzipCompressor::kFixedCodesUpTo + 1, 8)};
  // The order matters: a short input after the large ones would show state left in the compressor,
  // and the last two sit on either side of the switch between the two ways of compressing.
  for (const auto& input : inputs) {
    std::string compressed, back;
    ASSERT_TRUE(gzip.compress(input, compressed));
    // A gzip member has a 10-byte header and an 8-byte trailer even around no data.
    ASSERT_GE(compressed.size(), 18u);
    EXPECT_EQ(compressed.substr(0, 3), "\x1f\x8b\x08") << "gzip magic and deflate";
    EXPECT_EQ(static_cast<unsigned char>(compressed[8]), 4) << "XFL: fastest compression";
    ASSERT_TRUE(testing::GelfReceiver::gunzip(compressed, back));
    EXPECT_EQ(back, input);
  }
}

}  // namespace
}  // namespace kestrune
