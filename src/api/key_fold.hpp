#pragma once
#include <string_view>

#include "util/utf8.hpp"

namespace kestrune {

// True when key equals recordKey once both are case folded (Unicode simple case folding).
// recordKey is one of our records' JSON keys: lower-case ASCII letters, digits and "_". Besides
// the ASCII capitals, only two characters fold onto those: the Kelvin sign U+212A onto "k" and
// the long s U+017F onto "s".
inline bool equalsFoldedKey(std::string_view key, std::string_view recordKey) {
  std::size_t i = 0;
  for (const char want : recordKey) {
    if (i >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : key[i];
      if (folded != want) return false;
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(key, i);
    if (len == 0) return false;
    const char32_t cp = utf8Decode(key, i, len);
    if (!((cp == 0x212A && want == 'k') || (cp == 0x017F && want == 's'))) return false;
    i += len;
  }
  return i == key.size();
}

}  // namespace kestrune
