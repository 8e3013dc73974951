/*
 * Pins down the byte format of the stream codec by checking encoded text against literal hex and
 * reading it back. The integer tests run tables of cases through appendUint and appendInt, then
 * through Decoder, and cover refused input too. The last test walks a MessageReader over several
 * length-prefixed bodies, where each next() carries on from the point the one before reached, so
 * the order of calls matters.
 */
#include "state/stream_codec.hpp"

#include <gtest/gtest.h>

#include "hex_bytes.hpp"

namespace kestrune::stream {
namespace {

using kestrune::testing::hexBytes;
using kestrune::testing::toHex;

TEST(StreamIntegers, EncodeAndDecodeBothWays) {
  struct UintCase {
    std::uint64_t v;
    const char* hex;
  };
  // Values up to 127 take one byte. Larger ones get a first byte holding the negated byte count,
  // then the value big-endian without leading zeros: 300 is 0x012C, two bytes, so FE (-2) 01 2C.
  const UintCase uints[] = {{0, "00"},
                            {127, "7F"},
                            {128, "FF 80"},
                            {300, "FE 01 2C"},
                            {0xFFFFFFFFFFFFFFFF, "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& c : uints) {
    std::string out;
    appendUint(out, c.v);
    EXPECT_EQ(toHex(out), c.hex);
    Decoder d(out);
    EXPECT_EQ(d.readUint().value(), c.v);
    // Also proves that decoding used up the whole encoding, with no byte left over.
    EXPECT_TRUE(d.atEnd());
  }
  struct IntCase {
    std::int64_t v;
    const char* hex;
  };
  // The sign sits in the lowest bit and the rest is shifted up by one; negatives are complemented
  // first. So 65 becomes 130 (82), while -65 becomes 64, then 64 * 2 + 1 = 129 (81). INT64_MIN
  // therefore fits in eight bytes without a special case.
  const IntCase ints[] = {{0, "00"},
                          {6, "0C"},
                          {65, "FF 82"},
                          {-65, "FF 81"},
                          {-1, "01"},
                          {INT64_MAX, "F8 FF FF FF FF FF FF FF FE"},
                          {INT64_MIN, "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& c : ints) {
    std::string out;
    appendInt(out, c.v);
    EXPECT_EQ(toHex(out), c.hex);
    EXPECT_EQ(Decoder(out).readInt().value(), c.v);
  }
}

TEST(StreamIntegers, RefusesBadAndShortInput) {
  const struct {
    const char* hex;
    ErrorKind kind;
  } cases[] = {{"", ErrorKind::UnexpectedEof},
               {"FE 01", ErrorKind::UnexpectedEof},
               {"F7 00 00 00 00 00 00 00 00 00", ErrorKind::Format},  // nine bytes cannot follow
               {"80", ErrorKind::Format}};
  for (const auto& c : cases) {
    auto r = Decoder(hexBytes(c.hex)).readUint();
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().kind, c.kind) << c.hex;
  }
  // A byte string longer than what remains is refused, not read past the end.
  auto b = Decoder(hexBytes("F8 7F FF FF FF FF FF FF FF 41")).readBytes();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "unexpected EOF");
}

TEST(MessageReader, FramesBodiesAndRefusesAbsurdLengths) {
  // Three frames: length 2 with AA BB, length 1 with CC, and length 5 with just DD behind it.
  const std::string bytes = hexBytes("02 AA BB 01 CC 05 DD");
  MessageReader reader(bytes);
  auto m = reader.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(toHex(m->body), "AA BB");
  m = reader.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(toHex(m->body), "CC");
  // The cut-off frame still comes back as a message, flagged truncated and holding the one byte
  // present. The end of input is reported by the call after it.
  m = reader.next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->truncated);
  EXPECT_EQ(toHex(m->body), "DD");
  auto end = reader.next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "EOF");
  EXPECT_EQ(end.error().kind, ErrorKind::Eof);

  // 2^62 bytes would be refused long before any allocation.
  const std::string hugeLength = hexBytes("F8 40 00 00 00 00 00 00 00 00");
  auto huge = MessageReader(hugeLength).next();
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "message too large");
  // A zero length is an error too, not a message with an empty body.
  const std::string emptyMessage = hexBytes("00");
  EXPECT_FALSE(MessageReader(emptyMessage).next());
}

}  // namespace
}  // namespace kestrune::stream
