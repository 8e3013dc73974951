#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kestrune {

// Replaces s with the n bytes at p, which lie outside s, keeping s's buffer when it is large
// enough. Most texts of a record are short: up to 16 bytes are moved in two overlapping words
// rather than by a call to memcpy.
inline void copyText(std::string& s, const char* p, std::size_t n) {
  // The size is n as captured: GCC 12's library hands the operation the grown capacity instead
  // when the buffer grows.
  s.resize_and_overwrite(n, [p, size = n](char* d, std::size_t) {
    if (size > 16) {
      std::memcpy(d, p, size);
    } else if (size >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + size - 8, 8);
      std::memcpy(d, &head, 8);
      std::memcpy(d + size - 8, &tail, 8);
    } else if (size >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + size - 4, 4);
      std::memcpy(d, &head, 4);
      std::memcpy(d + size - 4, &tail, 4);
    } else {
      for (std::size_t i = 0; i < size; ++i) d[i] = p[i];
    }
    return size;
  });
}

}  // namespace kestrune
