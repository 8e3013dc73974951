#include "outputs/slack_sender.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/recording_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHttpServer;

class SlackSenderTest : public ::testing::Test {
 protected:
  // Loopback posts must not be sent to a proxy the environment may name.
  void SetUp() override { ::setenv("no_proxy", "127.0.0.1", 1); }
};

TEST_F(SlackSenderTest, PostsExactBytesWithJsonContentType) {
  RecordingHttpServer server;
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
  EXPECT_EQ(requests[0].content_type, "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].body, body);
}

// A hung webhook holds only the pool: the caller never waits, and posts beyond the queue are
// dropped rather than queued without bound.
TEST_F(SlackSenderTest, HungWebhookNeitherBlocksNorGrowsWithoutBound) {
  RecordingHttpServer server;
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
  RecordingHttpServer server;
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

  httplib::SSLServer server(cert.cert.c_str(), cert.key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::mutex mu;
  std::vector<std::string> bodies;
  server.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
    res.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hook";

  struct Case {
    std::string roots;
    std::vector<std::string> want;
  };
  const Case cases[] = {{otherCa.cert.string(), {}}, {cert.cert.string(), {"trusted"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roots);
    ::setenv("SSL_CERT_FILE", c.roots.c_str(), 1);
    {
      SlackSender sender;
      ASSERT_TRUE(sender.post(url, c.want.empty() ? "untrusted" : "trusted"));
      ASSERT_TRUE(sender.waitIdle(10s));
    }
    ::unsetenv("SSL_CERT_FILE");
    std::lock_guard lock(mu);
    EXPECT_EQ(bodies, c.want);
    bodies.clear();
  }
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace kestrune
