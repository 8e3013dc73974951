#pragma once
#include <string_view>

#include "config/store.hpp"

namespace kestrune {

// Text as a duration: with any of the letters n, s, u, µ, m, h it is read with units ("90s",
// "1h30m", "250ms"); otherwise as a count of nanoseconds ("30"). Unreadable text gives zero.
DurationSetting parseDurationText(std::string_view text);

}  // namespace kestrune
