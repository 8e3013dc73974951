#include "outputs/slack_sender.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/fake_http_server.hpp"
#include "support/loopback_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;

class SlackSenderTest : public ::testing::Test {
 protected:
  // Loopback posts must not be sent to a proxy the environment may name.
  testing::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
};

TEST_F(SlackSenderTest, PostsExactBytesWithJsonContentType) {
  FakeHttpServer server;
  const std::string body = std::string(R"({"text":"<\u00e9>")") + std::string(3000, 'x') + "\"}";
  {
    SlackSender sender;
    ASSERT_TRUE(sender.post(server.url("/hook/T1"), body));
    ASSERT_TRUE(sender.waitIdle(10s));
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/hook/T1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].body, body);
}

// A hung webhook holds only the pool: the caller never waits, and posts beyond the queue are
// dropped rather than queued without bound.
TEST_F(SlackSenderTest, HungWebhookNeitherBlocksNorGrowsWithoutBound) {
  FakeHttpServer server;
  server.hold();
  SlackSender sender({.threads = 2, .queue_capacity = 2, .post_timeout = 30s});
  EXPECT_TRUE(sender.post(server.url("/a"), "1"));
  EXPECT_TRUE(sender.post(server.url("/a"), "2"));
  ASSERT_TRUE(server.waitForRequests(2, 10s));  // both threads are now stuck in a post
  EXPECT_TRUE(sender.post(server.url("/a"), "3"));
  EXPECT_TRUE(sender.post(server.url("/a"), "4"));
  EXPECT_FALSE(sender.post(server.url("/a"), "5"));
  EXPECT_EQ(sender.dropped(), 1u);
  EXPECT_FALSE(sender.waitIdle(1ms));
  server.release();
  ASSERT_TRUE(sender.waitIdle(10s));
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(SlackSenderTest, PostTimeLimitFreesTheThread) {
  FakeHttpServer server;
  server.hold();
  SlackSender sender({.threads = 1, .queue_capacity = 4, .post_timeout = 200ms});
  sender.post(server.url("/a"), "1");
  EXPECT_TRUE(sender.waitIdle(10s));
}

TEST_F(SlackSenderTest, UnreachableWebhookIsSilent) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    SlackSender sender;
    sender.post("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/x", "{}");
    EXPECT_TRUE(sender.waitIdle(10s));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A webhook behind a private CA: the post arrives when SSL_CERT_FILE names that CA, and is
// refused (nothing reaches the server) when it names another.
TEST_F(SlackSenderTest, HttpsWebhookIsTrustedThroughSslCertFile) {
  testing::TempDir dir;
  const auto cert = testing::makeTestCert(dir.path());
  testing::TempDir otherDir;
  const auto otherCa = testing::makeTestCert(otherDir.path());

  testing::FakeHttpServer server({.tls = cert});
  const std::string url = server.url("/hook");

  struct Case {
    std::string roots;
    std::vector<std::string> want;
  };
  const Case cases[] = {{otherCa.cert.string(), {}}, {cert.cert.string(), {"trusted"}}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roots);
    {
      const testing::ScopedEnv roots("SSL_CERT_FILE", c.roots);
      SlackSender sender;
      ASSERT_TRUE(sender.post(url, c.want.empty() ? "untrusted" : "trusted"));
      ASSERT_TRUE(sender.waitIdle(10s));
    }
    std::vector<std::string> bodies;
    const auto requests = server.requests();
    for (auto it = requests.begin() + static_cast<std::ptrdiff_t>(seen); it != requests.end(); ++it)
      bodies.push_back(it->body);
    seen = requests.size();
    EXPECT_EQ(bodies, c.want);
  }
}

}  // namespace
}  // namespace kestrune
