// The built binary posting events to a Slack webhook that rate-limits or refuses: no event is
// lost without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "outputs/scripted_webhook.hpp"
#include "support/json_tree.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedWebhook;

std::size_t forwardedSoFar(const std::string& out) {
  static const std::regex summary(R"((\d+) events received and forwarded)");
  std::size_t forwarded = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), summary), end; it != end; ++it)
    forwarded += std::stoul((*it)[1]);
  return forwarded;
}

struct SlackRun {
  testing::TempDir dir;
  testing::SimProcess sim{{"--rate", "4", "--seed", "7", "--api-key", "e2e-key"}};
  std::unique_ptr<testing::Process> child;

  explicit SlackRun(const ScriptedWebhook& webhook) {
    dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                   "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\n"
                                   "slack:\n  webhook: " +
                                   webhook.url() + "\n");
    child = std::make_unique<testing::Process>(
        KESTRUNE_BIN, std::vector<std::string>{"run"},
        testing::ProcessOptions{.cwd = dir.path(),
                                .env = {{"HOME", dir.path().string()},
                                        {"NO_PROXY", "127.0.0.1"},
                                        {"no_proxy", "127.0.0.1"}}});
  }
};

// The first two posts are answered 429: they are tried again after Retry-After, and every
// forwarded event reaches Slack exactly once.
TEST(SlackDeliveryRun, RateLimitedWebhookReceivesEveryEventOnce) {
  ScriptedWebhook webhook({{429, "1"}, {429, "1"}});
  SlackRun run(webhook);
  std::size_t forwarded = 0;
  ASSERT_TRUE(run.child->waitFor(
      [&](const std::string& o, const std::string&) {
        forwarded = forwardedSoFar(o);
        return forwarded >= 3;
      },
      20s))
      << run.child->out();
  EXPECT_TRUE(webhook.waitForAccepted(forwarded, 20s)) << webhook.accepted().size();
  run.child->stop();

  std::map<std::string, int> per_event;  // by the event's console link
  for (const auto& body : webhook.accepted()) {
    const auto doc = testing::parseJson(body);
    ASSERT_TRUE(doc) << body;
    // Only event messages carry a link; the hook's messages for the event log's own records do not.
    if (const auto link = (*doc)["attachments"][0]["title_link"].string())
      ++per_event[std::string(*link)];
  }
  EXPECT_GE(per_event.size(), forwarded);
  for (const auto& [link, count] : per_event) EXPECT_EQ(count, 1) << link;
  EXPECT_GE(webhook.requests(), webhook.accepted().size() + 2);
  EXPECT_EQ(run.child->out().find("Slack post failed"), std::string::npos) << run.child->out();
}

// A webhook that refuses every post (a deleted one answers 404 "no_service"): each failed post is
// logged on the application log at error with its status and Slack's reason, never with the
// webhook's address.
TEST(SlackDeliveryRun, RefusedPostIsLoggedWithItsStatusAndWithoutTheAddress) {
  ScriptedWebhook webhook(std::vector<ScriptedWebhook::Answer>(1000, {404, "", "no_service"}));
  SlackRun run(webhook);
  ASSERT_TRUE(run.child->waitFor(
      [](const std::string& o, const std::string&) {
        return o.find("msg=\"Slack post failed\"") != std::string::npos;
      },
      20s))
      << run.child->out();
  run.child->stop();
  const std::string out = run.child->out();
  EXPECT_NE(out.find("level=error msg=\"Slack post failed\" error=\"slack post: status 404 "
                     "(no_service) after 1 attempt\" reason=no_service status=404"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(run.child->err().find("s3cret"), std::string::npos) << run.child->err();
}

}  // namespace
}  // namespace kestrune
