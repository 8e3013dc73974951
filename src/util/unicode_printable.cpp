#include "util/unicode_printable.hpp"

#include <algorithm>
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

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // First range that ends at or after cp; cp is printable when that range starts at or before it.
  const auto* it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                    [](const Range& r, char32_t c) { return r.hi < c; });
  return it != std::end(kPrintable) && it->lo <= cp;
}

}  // namespace kestrune
