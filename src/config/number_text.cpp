/*
 * Converts between numbers and their text for the configuration. One function reads a signed
 * 64-bit integer in one of four bases, one writes a double without an exponent, and one tidies the
 * digits of a decimal integer without ever making a number of them. They share no state and do not
 * call each other; the two that take text give nullopt unless the whole of it fits.
 */
#include "config/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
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
      case 'X':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        // A bare leading zero means octal: "010" gives 8, and "09" is refused because the 9 is
        // left over.
        base = 8;
        s.remove_prefix(1);
        break;
    }
  }
  // from_chars would take a second sign or an empty digit run in its stride; refuse both here.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // A negative number may be one larger in magnitude, as the range reaches down to
  // -9223372036854775808.
  const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + negative;
  if (magnitude > limit) return std::nullopt;
  // Negating while still unsigned cannot overflow, even for a magnitude of 2^63.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string plainDecimalText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip form, always as d[.ddd]e±x; then the point is moved by the exponent.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits hold d.ddd: the point stands after `point` digits.
  const long point = 1L + exponent;
  // 0.0005 is 5e-04, so point is -3 and three zeros go before the 5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1e23 has one digit and point 24, so 23 zeros follow it.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // 12.5 is 1.25e+01, so point 2 splits "125" into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  if (out == "-0") return "0";
  return out;
}

std::optional<std::string> decimalIntegerText(std::string_view text) {
  std::string out;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    if (text[0] == '-') out.push_back('-');
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const std::size_t first = text.find_first_not_of('0');
  // Only zeros: "-000" gives "0", dropping the sign already in out.
  if (first == std::string_view::npos) return "0";
  out.append(text.substr(first));
  return out;
}

}  // namespace kestrune
