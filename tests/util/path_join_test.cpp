/*
 * Checks how cleanJoin and cleanPath resolve doubled slashes, dots and parent steps.
 */
#include "util/path_join.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(PathJoin, CleansLikeAPath) {
  EXPECT_EQ(cleanJoin({"/", "/events/view", "e42"}), "/events/view/e42");
  EXPECT_EQ(cleanJoin({"/", "/events/view", ""}), "/events/view");
  EXPECT_EQ(cleanJoin({"/a//b/./c/..", "login"}), "/a/b/login");
  EXPECT_EQ(cleanJoin({"/apiv1/customer/", "login"}), "/apiv1/customer/login");
  EXPECT_EQ(cleanJoin({"", "login"}), "login");
  // A parent step above the root is dropped; a relative path keeps it, so a/../../b gives ../b.
  EXPECT_EQ(cleanJoin({"/", "../x"}), "/x");
  EXPECT_EQ(cleanJoin({"a/", "../../b/"}), "../b");
  EXPECT_EQ(cleanPath("/"), "/");
  EXPECT_EQ(cleanPath("a/.."), ".");
}

}  // namespace
}  // namespace kestrune
