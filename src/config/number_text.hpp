#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// A signed 64-bit integer written in decimal, or in base 16, 8 or 2 after 0x, 0o (or a leading 0)
// or 0b, with an optional sign. Anything else, or a value out of range, gives nullopt.
std::optional<std::int64_t> parseIntegerText(std::string_view text);

// The text form of a number read from a file: the shortest digits that read back as d, in plain
// decimal, without exponent or trailing zeros (1e23 gives "100000000000000000000000", 0.5e-3
// "0.0005"). "NaN", "+Inf" and "-Inf" for the values that have no digits.
std::string plainDecimalText(double d);

// A whole number written in decimal with an optional sign, as its text form should show it (no
// "+", no leading zeros); nullopt for anything else. Numbers beyond 64 bits keep their digits
// this way instead of those of the nearest double.
std::optional<std::string> decimalIntegerText(std::string_view text);

}  // namespace kestrune
