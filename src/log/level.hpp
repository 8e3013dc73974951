#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace kestrune {

// Log levels; a smaller number is more severe.
enum class Level : std::uint32_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// The levels an output takes when it takes every record but the trace ones, and all of them.
inline constexpr std::array<Level, 6> kPanicToDebug{Level::Panic,   Level::Fatal, Level::Error,
                                                    Level::Warning, Level::Info,  Level::Debug};
inline constexpr std::array<Level, 7> kAllLevels{Level::Panic,   Level::Fatal, Level::Error,
                                                 Level::Warning, Level::Info,  Level::Debug,
                                                 Level::Trace};

// "panic", "fatal", ... "trace"; "unknown" for any other number.
std::string_view levelName(Level level);

// The level name in capitals cut to four letters: "PANI" ... "TRAC", "UNKN" for any other number.
std::string_view levelConsoleText(Level level);

}  // namespace kestrune
