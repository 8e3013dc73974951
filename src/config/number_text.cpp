#include "config/number_text.hpp"

#include <charconv>
#include <limits>

namespace kestrune {

std::optional<std::int64_t> parseIntegerText(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X': base = 16; s.remove_prefix(2); break;
      case 'o':
      case 'O': base = 8; s.remove_prefix(2); break;
      case 'b':
      case 'B': base = 2; s.remove_prefix(2); break;
      default: base = 8; s.remove_prefix(1); break;
    }
  }
  // from_chars would take a second sign or an empty digit run in its stride; refuse both here.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + negative;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace kestrune
