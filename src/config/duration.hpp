#pragma once
#include <chrono>
#include <optional>
#include <string_view>

#include "config/store.hpp"

namespace kestrune {

// Text as a duration: with any of the letters n, s, u, µ, m, h it is read with units ("90s",
// "1h30m", "250ms"); otherwise as a count of nanoseconds ("30"). Unreadable text gives zero.
DurationSetting parseDurationText(std::string_view text);
// The same, with nullopt for text that reads as neither (or beyond the 64-bit range).
std::optional<DurationSetting> readDurationText(std::string_view text);

// The duration a setting names, as waitFromSetting gives it; nullopt where that would overflow.
std::optional<std::chrono::nanoseconds> namedDuration(DurationSetting setting,
                                                      std::chrono::nanoseconds unit);

// The real wait or window a duration setting names. A setting written with a unit ("90s", "15m")
// is that duration; a plain number counts `unit`s (sleep: 30 is 30 seconds, subminutes: 15 is
// 15 minutes). Saturates instead of overflowing.
std::chrono::nanoseconds waitFromSetting(DurationSetting setting, std::chrono::nanoseconds unit);

}  // namespace kestrune
