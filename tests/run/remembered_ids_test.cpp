#include "run/remembered_ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

std::string idOf(int n) { return "event-" + std::to_string(n) + "-5f0e7a1c-93b9-4dff-a65c"; }

// Enough ids for the table to grow several times, then kept in part twice: each id must be found
// with its own entry after every move, and an id let go must be gone.
TEST(RememberedIds, FindsEveryIdThroughGrowthAndForgetting) {
  constexpr int kIds = 5000;
  RememberedIds ids;
  EXPECT_FALSE(ids.contains("none"));
  EXPECT_FALSE(ids.find("none"));
  for (int n = 0; n < kIds; ++n) ids.set(idOf(n), {n, n % 7 == 0});
  ids.set(idOf(42), {4242, true});  // set again: replaced, not added
  ids.set("", {-1, false});         // the empty id is an id like any other here
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kIds + 1));
  for (int n = 0; n < kIds; ++n) {
    const auto e = ids.find(idOf(n));
    ASSERT_TRUE(e) << n;
    EXPECT_EQ(e->second, n == 42 ? 4242 : n);
    EXPECT_EQ(e->outside, n == 42 || n % 7 == 0);
  }
  EXPECT_FALSE(ids.contains(idOf(kIds)));
  ids.set(idOf(7), {9999, false});

  ids.keepOnly([](const RememberedIds::Entry& e) { return e.second >= 4000; });
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kIds - 4000 + 2));  // 4242 and 9999 too
  for (int n = 0; n < kIds; ++n) {
    const bool kept = n >= 4000 || n == 42 || n == 7;
    EXPECT_EQ(ids.contains(idOf(n)), kept) << n;
  }
  ids.set(idOf(1), {1, false});  // room again after forgetting
  EXPECT_TRUE(ids.contains(idOf(1)));

  ids.keepOnly([](const RememberedIds::Entry&) { return false; });
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_FALSE(ids.contains(idOf(4500)));
  ids.set(idOf(3), {3, false});
  EXPECT_EQ(ids.find(idOf(3))->second, 3);
  // An id longer than a block of ids gets one of its own, between ordinary ones.
  const std::string longId(3 << 20, 'x');
  ids.set(longId, {5, true});
  ids.set(idOf(4), {4, false});
  EXPECT_EQ(ids.find(longId)->second, 5);
  EXPECT_EQ(ids.find(idOf(4))->second, 4);
  EXPECT_FALSE(ids.contains(std::string(3 << 20, 'y')));
}

}  // namespace
}  // namespace kestrune
