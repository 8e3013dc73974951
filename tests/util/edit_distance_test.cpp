/*
 * Checks editDistance on word pairs, each measured twice: by default a swap of two neighbouring
 * letters costs two edits, with Swaps::OneEdit it costs one.
 */
#include "util/edit_distance.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(EditDistance, CountsEditsAndSwapsAsChosen) {
  struct Case {
    std::string_view a, b;
    std::size_t two_edit_swaps, one_edit_swaps;
  };
  // From slepe to sleep only the last two letters change places, hence 2 or 1.
  const Case cases[] = {
      {"", "", 0, 0},           {"", "run", 3, 3},           {"run", "", 3, 3},
      {"run", "run", 0, 0},     {"rnu", "run", 2, 1},        {"slep", "sleep", 1, 1},
      {"slepe", "sleep", 2, 1}, {"kitten", "sitting", 3, 3}, {"ab", "ba", 2, 1},
      {"ca", "abc", 3, 3},  // a swap is not followed by an insertion into the swapped pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " -> " + std::string(c.b));
    EXPECT_EQ(editDistance(c.a, c.b), c.two_edit_swaps);
    EXPECT_EQ(editDistance(c.a, c.b, Swaps::OneEdit), c.one_edit_swaps);
  }
}

}  // namespace
}  // namespace kestrune
