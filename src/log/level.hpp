#pragma once
#include <cstdint>
#include <string_view>

namespace kestrune {

// Log levels; a smaller number is more severe.
enum class Level : std::uint32_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", ... "trace"; "unknown" for any other number.
std::string_view levelName(Level level);

// The level name in capitals cut to four letters: "PANI" ... "TRAC", "UNKN" for any other number.
std::string_view levelConsoleText(Level level);

}  // namespace kestrune
