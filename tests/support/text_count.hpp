#pragma once
#include <cstddef>
#include <string_view>

namespace kestrune::testing {

// How often needle stands in text, overlaps included.
inline std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace kestrune::testing
