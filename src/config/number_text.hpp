#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

// A signed 64-bit integer written in decimal, or in base 16, 8 or 2 after 0x, 0o (or a leading 0)
// or 0b, with an optional sign. Anything else, or a value out of range, gives nullopt.
std::optional<std::int64_t> parseIntegerText(std::string_view text);

}  // namespace kestrune
