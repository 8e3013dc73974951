#pragma once
#include <cstddef>
#include <string_view>

namespace kestrune {

// Whether swapping two neighbouring letters counts as one edit ("slepe" -> "sleep") or as the two
// substitutions it takes without that rule. The command suggestions count two, the key hints one.
enum class Swaps : bool { TwoEdits, OneEdit };

// Edits (insert, delete, substitute, and swap as chosen) that turn a into b.
std::size_t editDistance(std::string_view a, std::string_view b, Swaps swaps = Swaps::TwoEdits);

}  // namespace kestrune
