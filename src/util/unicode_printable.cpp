#include "util/unicode_printable.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace kestrune {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

constexpr Range kPrintable[] = {
#include "util/unicode_printable_table.inc"
};

// Below this a bit per code point answers at once: the scripts, punctuation and symbols most
// text is written in. Above it, the ranges are searched.
constexpr char32_t kMapped = 0x3000;

constexpr std::array<std::uint64_t, kMapped / 64> kPrintableBits = [] {
  std::array<std::uint64_t, kMapped / 64> bits{};
  for (const Range& r : kPrintable) {
    for (char32_t cp = r.lo; cp <= r.hi && cp < kMapped; ++cp)
      bits[cp / 64] |= std::uint64_t{1} << (cp % 64);
  }
  return bits;
}();

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp < kMapped) return (kPrintableBits[cp / 64] >> (cp % 64)) & 1;
  // First range that ends at or after cp; cp is printable when that range starts at or before it.
  const auto* it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                    [](const Range& r, char32_t c) { return r.hi < c; });
  return it != std::end(kPrintable) && it->lo <= cp;
}

}  // namespace kestrune
