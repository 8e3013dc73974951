#pragma once
#include <array>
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
// Bytes that stop a run: control bytes, non-ASCII bytes and Stops.
template <unsigned char... Stops>
inline constexpr auto kRunStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || ((c == Stops) || ...);
  return t;
}();

template <unsigned char... Stops>
std::size_t copyPlainRun(char*& dst, const unsigned char* p, std::size_t i, std::size_t n) {
  const std::size_t start = i;
#if defined(__SSE2__)
  // As signed bytes, control bytes and every non-ASCII byte are below 0x20: one comparison finds
  // both.
  const auto stopMask = [](__m128i v) {
    const __m128i stops = (_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)) | ... |
                           _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(Stops))));
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
  };
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    if (const unsigned mask = stopMask(v)) {
      const auto k = static_cast<std::size_t>(std::countr_zero(mask));
      dst += k;
      return i + k;
    }
    dst += 16;
    i += 16;
  }
  // A short rest of a run of 16 bytes or more: its last 16 bytes, overlapping bytes copied as they
  // are in this run, so that the rest needs no byte-by-byte loop.
  if (i < n && n - start >= 16) {
    const std::size_t back = 16 - (n - i);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst - back), v);
    if (const unsigned mask = stopMask(v) >> back) {
      const auto k = static_cast<std::size_t>(std::countr_zero(mask));
      dst += k;
      return i + k;
    }
    dst += n - i;
    return n;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Per byte, the high bit set where the byte stops the run; the lowest set bit is exact (bits
  // above it may be spurious).
  const auto stopBits = [&](std::uint64_t w) {
    return (((w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh)) | ... | hasZero(w ^ (kOnes * Stops)));
  };
  for (std::uint64_t w; i + 8 <= n; i += 8, dst += 8) {
    std::memcpy(&w, p + i, 8);
    std::memcpy(dst, &w, 8);
    if (const std::uint64_t stops = stopBits(w)) {
      const auto k = static_cast<std::size_t>(std::countr_zero(stops) / 8);
      dst += k;
      return i + k;
    }
  }
  // The same for a rest of a run of 8 bytes or more.
  if (i < n && n - start >= 8) {
    const std::size_t back = 8 - (n - i);
    std::uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    std::memcpy(dst - back, &w, 8);
    // Shifted out: the bytes already judged, and with them any spurious bit they carried. The
    // lowest bit left is exact, as a stop at or after i is judged from its own byte and lower ones.
    if (const std::uint64_t stops = stopBits(w) >> (8 * back)) {
      const auto k = static_cast<std::size_t>(std::countr_zero(stops) / 8);
      dst += k;
      return i + k;
    }
    dst += n - i;
    return n;
  }
  while (i < n && !kRunStops<Stops...>[p[i]]) {
    *dst++ = static_cast<char>(p[i++]);
  }
  return i;
}

}  // namespace kestrune
