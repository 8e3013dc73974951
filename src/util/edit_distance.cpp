/*
 * Computes the edit distance row by row, keeping three rows of the table, so memory grows with b
 * alone.
 */
#include "util/edit_distance.hpp"

#include <algorithm>
#include <vector>

namespace kestrune {

std::size_t editDistance(std::string_view a, std::string_view b, Swaps swaps) {
  const std::size_t n = a.size(), m = b.size();
  // Three rows: a swap looks two rows back.
  std::vector<std::size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (swaps == Swaps::OneEdit && i > 1 && j > 1 && a[i - 1] == b[j - 2] &&
          a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
    }
    // Rotates the rows: prev2 takes row i - 1, prev takes row i, and cur gets a stale row that the
    // next pass overwrites.
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[m];
}

}  // namespace kestrune
