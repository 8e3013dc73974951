/*
 * Turns the text of command-line flags into typed values and stores them in the variables the
 * flags are bound to. The setter picks the parser from the pointer type held in the target, and
 * writes the variable and the changed mark only after parsing succeeds, so a refused value leaves
 * both as they were.
 */
#include "cli/flag.hpp"

#include <array>
#include <limits>

namespace kestrune {

Result<std::uint64_t> parseUnsigned(std::string_view text) {
  unsigned base = 10;
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0') {
    const char p = digits[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      digits.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      digits.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      digits.remove_prefix(2);
    } else {
      // "010" reads as 8, and "08" is refused because 8 is not an octal digit. A lone "0" is too
      // short to get here and stays decimal.
      base = 8;
      digits.remove_prefix(1);
    }
  }
  // Catches a bare prefix such as "0x" as well as empty text.
  if (digits.empty()) return fail("not an unsigned integer");
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return fail("not an unsigned integer");
    }
    if (d >= base) return fail("not an unsigned integer");
    // Checked before multiplying, since the sum would wrap silently. In base 10, after
    // 1844674407370955161 a final 5 still fits and a 6 is refused.
    if (value > (kMax - d) / base) return fail("out of range of a 64-bit unsigned integer");
    value = value * base + d;
  }
  return value;
}

Result<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "false", "FALSE", "False"};
  for (const auto t : kTrue)
    if (text == t) return true;
  for (const auto f : kFalse)
    if (text == f) return false;
  return fail("not a boolean");
}

std::string_view Flag::typeName() const {
  if (std::holds_alternative<std::string*>(target)) return "string";
  if (std::holds_alternative<std::uint64_t*>(target)) return "uint";
  return {};
}

Result<void> Flag::set(std::string_view text) const {
  if (auto* s = std::get_if<std::string*>(&target)) {
    **s = text;
  } else if (auto* b = std::get_if<bool*>(&target)) {
    auto parsed = parseBool(text);
    if (!parsed) return std::unexpected(parsed.error());
    **b = *parsed;
  } else {
    auto parsed = parseUnsigned(text);
    if (!parsed) return std::unexpected(parsed.error());
    *std::get<std::uint64_t*>(target) = *parsed;
  }
  if (changed) *changed = true;
  return {};
}

// std::get throws if the target is not a boolean, so callers check takesValue() first.
void Flag::setTrue() const {
  *std::get<bool*>(target) = true;
  if (changed) *changed = true;
}

}  // namespace kestrune
