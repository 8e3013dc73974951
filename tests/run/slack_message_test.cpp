#include "run/slack_message.hpp"

#include <gtest/gtest.h>

#include "config/store.hpp"
#include "outputs/slack_sender.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;

TEST(SlackEvent, ReadsSettingsAndPostsTheEvent) {
  const testing::ScopedEnv no_proxy("no_proxy", "127.0.0.1");  // loopback posts go direct
  FakeHttpServer server;
  config().setDefault("slack.webhook", Value::ofText(server.url("/services/T/B/X")));
  config().setDefault("slack.channel", Value::ofText("#alerts"));
  Event e;
  e.Summary = "sum";
  e.Severity = 8;
  e.Timestamp = "2021-06-01T10:00:00Z";
  Fields fields{{"id", std::string("L")}, {"severity", std::int64_t{8}}};
  auto slack = readSlackSettings(config());
  ASSERT_TRUE(slack);
  SlackMessage(*slack, e, std::move(fields));
  ASSERT_TRUE(slackSender().waitIdle(10s));
  config().reset();
  EXPECT_FALSE(readSlackSettings(config()));  // no webhook: no Slack

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/services/T/B/X");
  EXPECT_EQ(requests[0].body,
            R"({"channel":"#alerts","attachments":[{"fallback":"sum","color":"#FF0000",)"
            R"("author_name":"Quillon","author_link":"https://www.quillon.cloud/console",)"
            R"("title_link":"L","fields":[{"title":"severity","value":"8","short":true}],)"
            R"("image_url":"","ThumbURL":"","footer":"","footer_icon":"","ts":1622541600}],)"
            R"("as_user":false})");
}

}  // namespace
}  // namespace kestrune
