/*
 * Converts a TimeValue to the state file's 15-byte block and back. Both directions shift the
 * seconds between the Unix epoch and year one, and turn values outside the accepted ranges into
 * Format errors. The last two bytes carry the zone, so the zone kind itself is not stored and
 * decoding has to work it out.
 */
#include "state/timestamp_block.hpp"

#include <cstdint>
#include <limits>

#include "util/local_zone.hpp"

namespace kestrune {
namespace {

constexpr std::int64_t kUnixToYearOne = -TimeValue::kZeroUnixSeconds;  // 62135596800

void putBigEndian(char* dst, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) dst[i] = static_cast<char>(v & 0xFF);
}

std::uint64_t getBigEndian(const char* src, int bytes) {
  std::uint64_t v = 0;
  // Where char is signed, a byte such as 0xFF would sign-extend without this cast and overwrite
  // the higher bits.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(src[i]);
  return v;
}

}  // namespace

Result<TimestampBlock> encodeTimestampBlock(const TimeValue& t) {
  int offset = -1;
  if (t.zone == ZoneKind::Local) {
    offset = localZoneAt(t.unix_seconds).offset_minutes;
  } else if (t.zone == ZoneKind::Fixed) {
    offset = t.offset_minutes;
  }
  if (t.zone != ZoneKind::Utc && offset == -1) {
    return fail("zone offset of -1 minute cannot be stored", ErrorKind::Format);
  }
  // What the reader refuses is refused here too, so no save writes an unreadable file.
  if (t.unix_seconds > std::numeric_limits<std::int64_t>::max() - kUnixToYearOne) {
    return fail("timestamp out of range", ErrorKind::Format);
  }
  if (t.nanos < 0 || t.nanos > 999'999'999) {
    return fail("timestamp nanoseconds out of range", ErrorKind::Format);
  }
  TimestampBlock b{};
  b[0] = 1;
  // Unix second 0 is stored as 62135596800. The sum is unsigned, so a time before year one wraps,
  // and the decoder's signed cast turns it back into a negative number.
  putBigEndian(&b[1], static_cast<std::uint64_t>(t.unix_seconds) + kUnixToYearOne, 8);
  putBigEndian(&b[9], static_cast<std::uint32_t>(t.nanos), 4);
  // An offset of 330 becomes the bytes 01 4A; UTC's -1 becomes FF FF.
  putBigEndian(&b[13], static_cast<std::uint16_t>(offset), 2);
  return b;
}

Result<TimeValue> decodeTimestampBlock(std::string_view block) {
  if (block.size() != 15) return fail("timestamp block is not 15 bytes", ErrorKind::Format);
  if (block[0] != 1) return fail("unsupported timestamp block version", ErrorKind::Format);
  const auto seconds = static_cast<std::int64_t>(getBigEndian(&block[1], 8));
  if (seconds < std::numeric_limits<std::int64_t>::min() - TimeValue::kZeroUnixSeconds) {
    return fail("timestamp out of range", ErrorKind::Format);
  }
  const auto nanos = static_cast<std::int32_t>(getBigEndian(&block[9], 4));
  if (nanos < 0 || nanos > 999'999'999)
    return fail("timestamp nanoseconds out of range", ErrorKind::Format);
  const auto offset = static_cast<std::int16_t>(getBigEndian(&block[13], 2));

  TimeValue t;
  t.unix_seconds = seconds + TimeValue::kZeroUnixSeconds;
  t.nanos = nanos;
  if (offset == -1) {
    t.zone = ZoneKind::Utc;
  } else {
    t.offset_minutes = offset;
    // A fixed zone that matches the local offset at that instant comes back as Local, and a Local
    // time read where the offset differs comes back as Fixed.
    t.zone =
        localZoneAt(t.unix_seconds).offset_minutes == offset ? ZoneKind::Local : ZoneKind::Fixed;
  }
  return t;
}

}  // namespace kestrune
