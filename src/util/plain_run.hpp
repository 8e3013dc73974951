#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrune {

// The quoting of text lines and of JSON strings both copy most text as it is: every byte but
// control bytes, non-ASCII bytes and a few of the format's own (`Stops`). This copies such a run
// of p[i, n) to dst, moving dst past it, and returns where the run ends: at the first byte that
// needs handling, or n. Whole blocks are copied before they are judged, so dst needs room for 16
// bytes while 16 remain.
template <unsigned char... Stops>
std::size_t copyPlainRun(char*& dst, const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    // As signed bytes, control bytes and every non-ASCII byte are below 0x20: one comparison
    // finds both.
    const __m128i stops = (_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)) | ... |
                           _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(Stops))));
    if (const int mask = _mm_movemask_epi8(stops)) {
      const auto k = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
      dst += k;
      return i + k;
    }
    dst += 16;
    i += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  for (std::uint64_t w; i + 8 <= n; i += 8, dst += 8) {
    std::memcpy(&w, p + i, 8);
    std::memcpy(dst, &w, 8);
    // Per byte, the high bit set where the byte stops the run; the lowest set bit is exact (bits
    // above it may be spurious).
    const std::uint64_t stops =
        (((w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh)) | ... | hasZero(w ^ (kOnes * Stops)));
    if (stops != 0) {
      const auto k = static_cast<std::size_t>(std::countr_zero(stops) / 8);
      dst += k;
      return i + k;
    }
  }
  while (i < n && p[i] >= 0x20 && p[i] < 0x80 && ((p[i] != Stops) && ...)) {
    *dst++ = static_cast<char>(p[i++]);
  }
  return i;
}

}  // namespace kestrune
