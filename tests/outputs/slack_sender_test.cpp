#include "outputs/slack_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "outputs/scripted_webhook.hpp"
#include "setup/output_setup.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/output_env.hpp"
#include "support/recording_reporter.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeHttpServer;
using testing::ScriptedWebhook;

class SlackSenderTest : public ::testing::Test {
 protected:
  // The environment set-up gives the sender (its notices on the application log and the error
  // reporter), with counters of this test's own.
  OutputEnv env(Clock* clock = nullptr) {
    OutputEnv made = outputEnv("slack");
    made.counters = &counters;
    made.clock = clock;
    return made;
  }

  // Loopback posts must not be sent to a proxy the environment may name.
  testing::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
  OutputCounters counters;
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

// A hung webhook holds only the pool, and a full queue makes the caller wait for a free slot
// instead of dropping the post.
TEST_F(SlackSenderTest, FullQueueMakesTheCallerWaitInsteadOfDropping) {
  FakeHttpServer server;
  server.hold();
  SlackSender sender({.threads = 2, .queue_capacity = 2, .post_timeout = 30s}, env());
  EXPECT_TRUE(sender.post(server.url("/a"), "1"));
  EXPECT_TRUE(sender.post(server.url("/a"), "2"));
  ASSERT_TRUE(server.waitForRequests(2, 10s));  // both threads are now stuck in a post
  EXPECT_TRUE(sender.post(server.url("/a"), "3"));
  EXPECT_TRUE(sender.post(server.url("/a"), "4"));
  std::atomic<bool> fifth_queued = false;
  std::jthread producer([&] {
    EXPECT_TRUE(sender.post(server.url("/a"), "5"));
    fifth_queued = true;
  });
  EXPECT_FALSE(sender.waitIdle(1ms));
  EXPECT_FALSE(fifth_queued);
  server.release();
  producer.join();
  ASSERT_TRUE(sender.waitIdle(10s));
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(counters.dropped, 0u);
}

// The wait for a free slot is said once for a run of waits, and gives way to the stop, which a
// signal handler sets and so cannot wake it: the post is dropped, counted and settled Retry.
TEST_F(SlackSenderTest, TheWaitForASlotIsSaidOnceAndGivesWayToTheStop) {
  FakeHttpServer server;
  server.hold();
  std::atomic<bool> stopping{false};
  testing::OutputProbe probe("slack");
  OutputEnv stoppable = probe.env();
  stoppable.stopping = [&] { return stopping.load(); };
  SlackSender sender({.threads = 1, .queue_capacity = 1, .post_timeout = 30s}, stoppable);
  EXPECT_TRUE(sender.post(server.url("/a"), "1", 1));
  ASSERT_TRUE(server.waitForRequests(1, 10s));         // the thread is stuck in a post
  EXPECT_TRUE(sender.post(server.url("/a"), "2", 2));  // fills the queue
  auto third =
      std::async(std::launch::async, [&] { return sender.post(server.url("/a"), "3", 3); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout) << "waits for a free slot";
  stopping = true;
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready) << "the stop ends the wait";
  EXPECT_FALSE(third.get());
  EXPECT_FALSE(sender.post(server.url("/a"), "4", 4)) << "a stop does not wait at all";
  EXPECT_EQ(probe.toldRecords(),
            std::vector<std::string>{"warning: Slack queue full, waiting for a free slot"});
  EXPECT_EQ(probe.counters().dropped, 2u);
  const auto settled = probe.settled();
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0].first, 3u);
  EXPECT_EQ(settled[0].second.delivery, Delivery::Retry);
  EXPECT_EQ(settled[1].first, 4u);
  server.release();
  ASSERT_TRUE(sender.waitIdle(10s));
}

TEST_F(SlackSenderTest, PostTimeLimitFreesTheThread) {
  FakeHttpServer server;
  server.hold();
  testing::LogCapture app(AppLogger());
  SlackSender sender(
      {.threads = 1, .queue_capacity = 4, .post_timeout = 200ms, .failure_retries = 0}, env());
  sender.post(server.url("/a"), "1");
  EXPECT_TRUE(sender.waitIdle(10s));
  EXPECT_EQ(counters.failed, 1u);
}

TEST_F(SlackSenderTest, RetriesByAnswerAndLogsAPostThatFinallyFails) {
  using Answer = ScriptedWebhook::Answer;
  struct Case {
    const char* name;
    std::vector<Answer> script;
    std::vector<std::chrono::nanoseconds> waits;
    std::size_t requests;
    std::string failure;  // the logged error, empty when the post arrived
  };
  const Case cases[] = {
      {"429 twice then 200", {{429, "2"}, {429, ""}}, {2s, 1s}, 3, ""},
      {"unusable Retry-After", {{429, "soon"}}, {1s}, 2, ""},
      {"Retry-After capped", {{429, "3600"}}, {30s}, 2, ""},
      {"5xx then 200", {{503, ""}, {502, ""}, {500, ""}}, {1s, 2s, 4s}, 4, ""},
      {"5xx to the end",
       {{503, ""}, {503, ""}, {503, ""}, {503, ""}},
       {1s, 2s, 4s},
       4,
       "slack post: status 503 after 4 attempts"},
      {"429 beyond the bound", std::vector<Answer>(9, Answer{429, "1"}),
       std::vector<std::chrono::nanoseconds>(8, 1s), 9, "slack post: status 429 after 9 attempts"},
      {"404 is not retried", {{404, ""}}, {}, 1, "slack post: status 404 after 1 attempt"},
      // Slack's reason comes along; a body that is not one of its words does not.
      {"deleted webhook",
       {{404, "", "no_service"}},
       {},
       1,
       "slack post: status 404 (no_service) after 1 attempt"},
      {"bad payload",
       {{400, "", "invalid_payload\n"}},
       {},
       1,
       "slack post: status 400 (invalid_payload) after 1 attempt"},
      {"unknown channel",
       {{404, "", "channel_not_found"}},
       {},
       1,
       "slack post: status 404 (channel_not_found) after 1 attempt"},
      {"a proxy's page",
       {{403, "", "<html>https://hooks.slack.com/services/T0/B0/s3cret</html>"}},
       {},
       1,
       "slack post: status 403 after 1 attempt"},
      {"an endless word",
       {{400, "", std::string(100000, 'x')}},
       {},
       1,
       "slack post: status 400 after 1 attempt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWebhook webhook(c.script);
    FakeClock clock;
    testing::LogCapture app(AppLogger());
    testing::RecordingReporter reports;
    {
      counters.failed = 0;
      SlackSender sender({.threads = 1}, env(&clock));
      ASSERT_TRUE(sender.post(webhook.url(), "{\"n\":1}"));
      ASSERT_TRUE(sender.waitIdle(10s));
      EXPECT_EQ(counters.failed, c.failure.empty() ? 0u : 1u);
    }
    EXPECT_EQ(clock.sleeps(), c.waits);
    EXPECT_EQ(webhook.requests(), c.requests);
    EXPECT_EQ(webhook.accepted(), c.failure.empty() ? std::vector<std::string>{"{\"n\":1}"}
                                                    : std::vector<std::string>{});
    if (c.failure.empty()) {
      EXPECT_EQ(app.text(), "");
      EXPECT_TRUE(reports.messages().empty());
      continue;
    }
    const auto lines = app.lines();
    if (c.failure.find("after 1 attempt") == std::string::npos) {
      // Still failing after its tries: the webhook is down, told once, not reported per post.
      EXPECT_TRUE(reports.messages().empty());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("msg=\"Output receiver down; retrying with a growing delay\""),
                std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find("error=\"" + c.failure + "\""), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("address=\"slack webhook\""), std::string::npos) << lines[0];
      continue;
    }
    EXPECT_EQ(reports.messages(), std::vector<std::string>{c.failure});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=error"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("msg=\"Slack post failed\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("error=\"" + c.failure + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("status=" + c.failure.substr(19, 3)), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
    const auto open = c.failure.find('(');
    if (open != std::string::npos) {
      const std::string reason = c.failure.substr(open + 1, c.failure.find(')') - open - 1);
      EXPECT_NE(lines[0].find(" reason=" + reason), std::string::npos) << lines[0];
    }
  }
}

// Several senders against a webhook that rate-limits the first answers: every event arrives
// exactly once.
TEST_F(SlackSenderTest, RateLimitedWebhookReceivesEveryEventOnce) {
  ScriptedWebhook webhook({{429, "1"}, {429, "1"}});
  FakeClock clock;
  std::vector<std::string> sent;
  {
    SlackSender sender({.threads = 2}, env(&clock));
    for (int i = 0; i < 20; ++i) {
      sent.push_back("{\"event\":" + std::to_string(i) + "}");
      ASSERT_TRUE(sender.post(webhook.url(), sent.back()));
    }
    ASSERT_TRUE(sender.waitIdle(10s));
    EXPECT_EQ(sender.retried(), 2u);
    EXPECT_EQ(counters.failed, 0u);
  }
  auto accepted = webhook.accepted();
  std::ranges::sort(accepted);
  std::ranges::sort(sent);
  EXPECT_EQ(accepted, sent);
}

// A webhook slower than the producer, behind a small queue: the producer is held back, and every
// post arrives, none dropped.
TEST_F(SlackSenderTest, SlowWebhookReceivesEveryOneOfFiveThousandPosts) {
  ScriptedWebhook webhook({}, 100us);
  constexpr int kPosts = 5000;
  {
    SlackSender sender({.threads = 2, .queue_capacity = 16}, env());
    for (int i = 0; i < kPosts; ++i) ASSERT_TRUE(sender.post(webhook.url(), std::to_string(i)));
    ASSERT_TRUE(sender.waitIdle(120s));
    EXPECT_EQ(counters.dropped, 0u);
    EXPECT_EQ(counters.failed, 0u);
  }
  auto accepted = webhook.accepted();
  ASSERT_EQ(accepted.size(), static_cast<std::size_t>(kPosts));
  std::vector<int> numbers;
  for (const auto& body : accepted) numbers.push_back(std::stoi(body));
  std::ranges::sort(numbers);
  for (int i = 0; i < kPosts; ++i) ASSERT_EQ(numbers[i], i);
}

// A webhook nobody answers: tried again after growing waits, then told down once, without the
// address; the next post before the retry delay fails at once.
TEST_F(SlackSenderTest, UnreachableWebhookIsRetriedThenToldDownWithoutItsAddress) {
  FakeClock clock;
  testing::LogCapture app(AppLogger());
  testing::RecordingReporter reports;
  const std::string port = std::to_string(testing::closedLoopbackPort());
  {
    SlackSender sender({}, env(&clock));
    sender.post("http://127.0.0.1:" + port + "/services/s3cret", "{}");
    EXPECT_TRUE(sender.waitIdle(10s));
    sender.post("http://127.0.0.1:" + port + "/services/s3cret", "{}");
    EXPECT_TRUE(sender.waitIdle(10s));
  }
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
  EXPECT_EQ(counters.failed, 2u);
  EXPECT_FALSE(counters.up.load());
  EXPECT_TRUE(reports.messages().empty());
  const std::string text = app.text();
  EXPECT_EQ(app.lines().size(), 1u) << text;
  EXPECT_NE(text.find("msg=\"Output receiver down; retrying with a growing delay\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("slack post: couldn't connect to server after 4 attempts"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("status="), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find(port), std::string::npos) << text;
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
