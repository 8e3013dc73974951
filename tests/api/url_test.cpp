#include "api/url.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(JoinURL, CleansThePathsAndJoinsWithOneSlash) {
  struct Case {
    std::string_view base;
    std::initializer_list<std::string_view> paths;
    std::string_view want;
  };
  const Case cases[] = {
      {"x/y//", {"/a/", "b"}, "x/y/a/b"},
      {"x/y//", {}, "x/y/"},
      {"https://api.quillon.cloud/",
       {"/apiv1/customer/"},
       "https://api.quillon.cloud/apiv1/customer"},
      {"https://h", {"a", "", "./b/../c"}, "https://h/a/c"},
      {"https://h/", {"."}, "https://h/"},
      {"", {"a"}, "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinURL(c.base, c.paths), c.want) << c.base;
  }
}

TEST(OperationURL, ReplacesThePathAndKeepsTheRest) {
  struct Case {
    std::string_view apiUrl;
    std::string_view want;
  };
  const Case cases[] = {
      {"https://h/apiv1/customer", "https://h/apiv1/customer/login"},
      {"https://h/apiv1/customer/", "https://h/apiv1/customer/login"},
      {"https://h", "https://h/login"},
      {"https://h/", "https://h/login"},
      {"https://h/a//b/./c/..", "https://h/a/b/login"},
      {"https://h/x?debug=1&y=2", "https://h/x/login?debug=1&y=2"},
      {"http://user:pw@h:8080/root/#frag", "http://user:pw@h:8080/root/login#frag"},
      {"http://127.0.0.1:9/../..", "http://127.0.0.1:9/login"},
  };
  for (const auto& c : cases) {
    auto got = operationURL(c.apiUrl, "login");
    ASSERT_TRUE(got.has_value()) << c.apiUrl << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.apiUrl;
  }
}

TEST(OperationURL, RefusesWhatIsNotAnAbsoluteURL) {
  for (std::string_view bad : {"", "api.quillon.cloud/apiv1", "http://[::1", "localhost:8080/x"}) {
    auto got = operationURL(bad, "events");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().message.starts_with("parse api.url: ")) << got.error().message;
  }
}

TEST(OperationURL, ErrorNeverRepeatsTheAddress) {
  auto got = operationURL("http://user:secret@[::1/x", "login");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
