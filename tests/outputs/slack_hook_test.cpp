/*
 * Checks how log records become Slack posts, from the colour of a level up to the bytes that reach
 * a webhook. The first two tests need no server: they call the colour mapping and the message
 * builder directly. The last one takes the whole path, from a logger through the hook and the
 * shared sender to a fake server. Posting happens on the sender's own threads there, so the test
 * waits for the posts before it reads them and finds each by its fallback, not by its position.
 */
#include "outputs/slack_hook.hpp"

#include <gtest/gtest.h>

#include "outputs/slack_sender.hpp"
#include "support/fake_http_server.hpp"
#include "support/json_tree.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/slack_reading.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(SlackHook, ColourFollowsTheLevelAndUnlistedLevelsGetWarning) {
  // The last two rows cast plain numbers to Level, to reach the fallback colour for a value the
  // mapping does not list.
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Panic, "#FF0000"},
      {Level::Fatal, "#FF0000"},
      {Level::Error, "danger"},
      {Level::Warning, "danger"},
      {Level::Info, "good"},
      {Level::Debug, "#9B30FF"},
      {Level::Trace, "#797979"},
      {static_cast<Level>(7), "warning"},
      {static_cast<Level>(4000), "warning"},
  };
  for (const auto& [level, color] : cases) {
    EXPECT_EQ(slackLevelColor(level), color) << static_cast<int>(level);
  }
}

// An error record can carry text from outside (an answer's error, a CEF line with an ESSID in
// it): Slack must show it as typed, never as a mention or a link.
TEST(SlackHook, SlackShowsTheRecordsTextsAsTypedWithNoMentionOrLink) {
  // The hook needs a sender to be built, but messageFor only returns the body, so nothing is
  // posted.
  SlackSender unused;
  const SlackHookOutput hook(SlackHookSettings{"http://127.0.0.1:9/hook", "", ""}, unused);
  const std::string message = "CEF:0|Quillon|S|1.0|7|<!channel> & <https://evil.example|x>|5|";
  // The entities here are literal text and must survive as typed: if the ampersand of "&lt;" were
  // sent unescaped, Slack would show "<" instead.
  const std::string value = "<@U024BE7LH> &lt;literal&gt;";
  const std::string body =
      hook.messageFor(Record{Level::Error, message, {{"essid", value}}, {}, {}, {}});
  const auto doc = testing::parseJson(body);
  ASSERT_TRUE(doc) << body;
  const testing::JsonValue& a = (*doc)["attachments"][0];
  ASSERT_TRUE(a.present()) << body;
  for (const auto& [slack_text, want] :
       {std::pair{a["fallback"].string().value(), std::string_view(message)},
        std::pair{a["text"].string().value(), std::string_view(message)},
        std::pair{a["fields"][0]["value"].string().value(), std::string_view(value)}}) {
    const testing::SlackReading read = testing::readAsSlack(slack_text);
    EXPECT_TRUE(read.controls.empty()) << slack_text;
    EXPECT_EQ(read.shown, want);
  }
  EXPECT_EQ(a["fields"][0]["title"].string().value(), "essid");
}

// Through a logger at trace: every record of panic to debug is one post, trace none.
TEST(SlackHook, PostsOneMessagePerRecordWithTheMessageAsFallbackAndText) {
  const testing::ScopedEnv no_proxy("no_proxy", "127.0.0.1");  // loopback posts go direct
  testing::FakeHttpServer slack;
  testing::LogCapture log;
  // Lets the trace record past the logger's own level, so that its absence from the posts is the
  // hook's doing.
  log.logger().setLevel(Level::Trace);
  log.logger().addHook(std::make_unique<SlackHookOutput>(
      SlackHookSettings{slack.url("/hook/T1"), "#secops", ":owl:"}, slackSender()));

  const std::string cef = "CEF:0|Quillon|Sensor|1.2.0|42|Rogue AP|5|rt=1629447330000 src=10.0.0.8";
  log.logger().log(Level::Trace, "trace is not posted");
  log.logger().info(cef);
  log.logger().error("events: 503 Service Unavailable");
  log.logger().warning("with fields", {{"severity", std::int64_t{7}},
                                       {"bluetooth_ble", false},
                                       {"ssid", std::string("nineteen-bytes-ssid")},
                                       {"ap_name", std::string("twenty-bytes-ap-name")}});
  ASSERT_TRUE(slack.waitForRequests(3, 10s));
  // The wait above returns at the third request; waiting for an idle sender as well lets a wrongly
  // posted fourth one arrive before the exact count is checked.
  ASSERT_TRUE(slackSender().waitIdle(10s));

  const auto requests = slack.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Two sender threads: the posts may arrive in any order.
  const auto body = [&](std::string_view fallback) {
    for (const auto& r : requests) {
      EXPECT_EQ(r.path, "/hook/T1");
      // The closing quote is left out of the search, so a prefix such as "CEF:0" is enough to find
      // a message.
      if (r.body.find("\"fallback\":\"" + std::string(fallback)) != std::string::npos)
        return r.body;
    }
    return "<no message for " + std::string(fallback) + ">";
  };
  EXPECT_EQ(body("CEF:0"), R"({"channel":"#secops","attachments":[{"fallback":")" + cef +
                               R"(","color":"good","text":")" + cef +
                               R"(","image_url":"","ThumbURL":"","footer":"","footer_icon":""}],)"
                               R"("as_user":false,"icon_emoji":":owl:"})");
  EXPECT_NE(
      body("events: 503").find(R"("color":"danger","text":"events: 503 Service Unavailable")"),
      std::string::npos)
      << body("events: 503");
  // Numbers and booleans are sent as strings, and fields keep the order they were logged in. The
  // last two values sit on either side of the limit for short: 19 bytes still gives true, 20 bytes
  // gives false.
  EXPECT_EQ(body("with fields"),
            R"({"channel":"#secops","attachments":[{"fallback":"with fields","color":"danger",)"
            R"("text":"with fields","fields":[{"title":"severity","value":"7","short":true},)"
            R"({"title":"bluetooth_ble","value":"false","short":true},)"
            R"({"title":"ssid","value":"nineteen-bytes-ssid","short":true},)"
            R"({"title":"ap_name","value":"twenty-bytes-ap-name","short":false}],)"
            R"("image_url":"","ThumbURL":"","footer":"","footer_icon":""}],"as_user":false,)"
            R"("icon_emoji":":owl:"})");
}

}  // namespace
}  // namespace kestrune
