#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrune {

// Whether the n bytes at a and b are equal, eight at a time: keys and short strings compared on
// hot paths are too short to be worth a call to memcmp.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  std::uint64_t x, y;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a + n - 8, 8);  // the last eight, overlapping what was compared
  std::memcpy(&y, b + n - 8, 8);
  return x == y;
}

}  // namespace kestrune
