/*
 * Converts between a readable hex pattern and raw bytes, so that a byte stream can be written out
 * by hand and a mismatch printed legibly. A malformed pattern throws std::invalid_argument.
 */
#include "hex_bytes.hpp"

#include <stdexcept>

namespace kestrune::testing {

std::string hexBytes(std::string_view pattern) {
  std::string out;
  std::size_t i = 0;
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("hexBytes: bad digit");
  };
  while (i < pattern.size()) {
    if (pattern[i] == ' ') {
      ++i;
    } else if (pattern[i] == '"') {
      const std::size_t end = pattern.find('"', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("hexBytes: open quote");
      // There are no escapes inside quotes, so a quoted text cannot hold a quote mark; an empty
      // pair adds nothing.
      out.append(pattern.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      if (i + 1 >= pattern.size()) throw std::invalid_argument("hexBytes: odd digit count");
      out.push_back(static_cast<char>(nibble(pattern[i]) * 16 + nibble(pattern[i + 1])));
      i += 2;
    }
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would index before kDigits: 0xFF must give 15 and 15.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace kestrune::testing
