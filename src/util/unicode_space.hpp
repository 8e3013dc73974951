#pragma once
#include <cstddef>
#include <string_view>

#include "util/utf8.hpp"

namespace kestrune {

// Length of the white space character at t[i], 0 when there is none. White space is the Unicode
// White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
inline std::size_t unicodeSpaceLength(std::string_view t, std::size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xC2) return 0;
  const std::size_t len = utf8SequenceLength(t, i);
  if (len < 2) return 0;
  const char32_t cp = utf8Decode(t, i, len);
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? len : 0;
}

// True when text is empty or nothing but white space.
inline bool isBlank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = unicodeSpaceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace kestrune
