#pragma once
#include <array>
#include <string_view>

#include "util/error.hpp"
#include "util/time_value.hpp"

namespace kestrune {

// The 15-byte form of a point in time in the state file, big-endian: version 01, seconds since
// 0001-01-01T00:00:00Z (8), nanoseconds (4), zone offset in minutes east of UTC (2), where -1
// stands for UTC itself.
using TimestampBlock = std::array<char, 15>;

// Fails only for a zone offset of exactly -1 minute, which the block cannot tell from UTC.
Result<TimestampBlock> encodeTimestampBlock(const TimeValue& t);

// Offset -1 gives UTC, the local zone's offset at that instant the local zone, any other a fixed
// zone.
Result<TimeValue> decodeTimestampBlock(std::string_view block);

}  // namespace kestrune
