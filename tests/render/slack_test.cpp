#include "render/slack.hpp"

#include <gtest/gtest.h>

#include "render/console_link.hpp"
#include "render/field_map.hpp"
#include "render_test_util.hpp"
#include "support/json_tree.hpp"
#include "support/slack_reading.hpp"

namespace kestrune {
namespace {

std::string eventJson(const Event& e, Fields fields, std::string channel = {},
                      std::string emoji = {}) {
  return slackJson(slackEventMessage(e, std::move(fields), std::move(channel), std::move(emoji)));
}

TEST(SlackMessageTest, SmallEventAsExactBytes) {
  Event e;
  e.Summary = "Rogue <AP> & \"x\"";
  e.Severity = 5;
  e.Detail = "Detail";
  e.Timestamp = "2021-06-01T12:00:00.9+02:00";
  Fields fields{{"id", std::string("https://console.quillon.cloud/events/view/e42")},
                {"timestamp", std::string("2021-06-01T12:00:00.9+02:00")},
                {"detail", std::string("Detail")},
                {"severity", std::int64_t{5}},
                {"bluetooth_ble", false},
                {"nineteen", std::string("1234567890123456789")},
                {"twenty", std::string("12345678901234567890")},
                {"empty", std::string()}};
  EXPECT_EQ(
      eventJson(e, std::move(fields), "#sec", ":bird:"),
      R"({"channel":"#sec","attachments":[)"
      R"({"fallback":"Rogue \u0026lt;AP\u0026gt; \u0026amp; \"x\"",)"
      R"("color":"danger","author_name":"Quillon",)"
      R"("author_link":"https://www.quillon.cloud/console",)"
      R"("title":"Detail","title_link":"https://console.quillon.cloud/events/view/e42","fields":[)"
      R"({"title":"severity","value":"5","short":true},)"
      R"({"title":"bluetooth_ble","value":"false","short":true},)"
      R"({"title":"nineteen","value":"1234567890123456789","short":true},)"
      R"({"title":"twenty","value":"12345678901234567890","short":false},)"
      R"({"title":"empty","value":"","short":true}],)"
      R"("image_url":"","ThumbURL":"","footer":"","footer_icon":"","ts":1622541600}],)"
      R"("as_user":false,"icon_emoji":":bird:"})");
}

TEST(SlackMessageTest, ColourFollowsSeverity) {
  const std::pair<int, const char*> cases[] = {
      {1, "#9B30FF"}, {2, "good"},     {4, "good"}, {5, "danger"}, {7, "danger"}, {8, "#FF0000"},
      {9, "#FF0000"}, {10, "#FF0000"}, {0, ""},     {11, ""},      {-3, ""},
  };
  for (const auto& [severity, colour] : cases) {
    Event e;
    e.Severity = static_cast<std::int8_t>(severity);
    const std::string json = eventJson(e, {});
    EXPECT_NE(json.find(std::string(R"("color":")") + colour + "\""), std::string::npos)
        << severity << ": " << json;
  }
}

// Texts an attacker chooses (an ESSID is whatever a nearby access point calls itself) must show in
// Slack as typed, and never as a mention or a link.
TEST(SlackMessageTest, SlackShowsEveryTextAsTheEventSaidItWithNoMentionOrLink) {
  Event e;
  e.Severity = 9;
  e.Summary = "Rogue AP <!channel> & friends";
  e.Detail = "<https://evil.example|click here> for details";
  e.Timestamp = "2021-06-01T10:00:00Z";
  const std::vector<std::pair<std::string, std::string>> values = {
      {"ap_essid", "<!here>"},
      {"ap_label", "<@U024BE7LH> &amp; <#C024BE7LR>"},
      {"sensor_name", "a > b && c &lt; d"},
      {"client_label", "plain"},
  };
  Fields fields{{"id", std::string("https://console.quillon.cloud/events/view/e9?a=1&b=2")}};
  for (const auto& [key, value] : values) fields.set(key, value);

  const std::string json = eventJson(e, std::move(fields));
  const auto doc = testing::parseJson(json);
  ASSERT_TRUE(doc) << json;
  const testing::JsonValue& a = (*doc)["attachments"][0];
  ASSERT_TRUE(a.present()) << json;
  const auto shows = [&](std::string_view slack_text, std::string_view want) {
    const testing::SlackReading read = testing::readAsSlack(slack_text);
    EXPECT_TRUE(read.controls.empty()) << slack_text;
    EXPECT_EQ(read.shown, want);
  };
  shows(a["fallback"].string().value(), e.Summary);
  shows(a["title"].string().value(), e.Detail);
  std::size_t seen = 0;
  for (const testing::JsonValue& f : a["fields"].items()) {
    const std::string_view title = f["title"].string().value();
    for (const auto& [key, value] : values) {
      if (key != title) continue;
      shows(f["value"].string().value(), value);
      ++seen;
    }
  }
  EXPECT_EQ(seen, values.size());
  // The link is an address, not text: it goes as it is.
  EXPECT_EQ(a["title_link"].string().value(),
            "https://console.quillon.cloud/events/view/e9?a=1&b=2");
}

TEST(SlackMessageTest, OptionalMembersAreLeftOut) {
  Event e;  // no detail, no summary, unparsable (empty) timestamp
  EXPECT_EQ(eventJson(e, Fields{{"id", std::string("L")}}),
            R"({"attachments":[{"fallback":"","color":"","author_name":"Quillon",)"
            R"("author_link":"https://www.quillon.cloud/console","title_link":"L",)"
            R"("image_url":"","ThumbURL":"","footer":"","footer_icon":""}],"as_user":false})");
  EXPECT_EQ(slackJson(SlackPayload{}), R"({"as_user":false})");
}

// With a real field map: every entry but id, timestamp and detail becomes a field.
TEST(SlackMessageTest, FieldMapBecomes42Or44Fields) {
  Event with_ap = testing::fullEvent();
  Event without = testing::fullEvent();
  without.APId.clear();
  without.ClientId.clear();
  without.BTId.clear();
  for (const auto& [e, count] : {std::pair{with_ap, 44u}, std::pair{without, 42u}}) {
    const SlackPayload p = slackEventMessage(e, buildField(e, consoleLink(e.Id)), "", "");
    ASSERT_EQ(p.attachments.size(), 1u);
    const SlackAttachment& a = p.attachments[0];
    EXPECT_EQ(a.fields.size(), count);
    EXPECT_EQ(a.title_link, "https://console.quillon.cloud/events/view/e42");
    EXPECT_EQ(a.ts, 1622541600);
    std::map<std::string, std::string> values;
    for (const SlackField& f : a.fields) {
      EXPECT_EQ(f.is_short, f.value.size() < 20) << f.title;
      values[f.title] = f.value;
    }
    EXPECT_EQ(values.size(), count);  // titles are unique
    for (const char* left_out : {"id", "timestamp", "detail"})
      EXPECT_EQ(values.count(left_out), 0u);
    EXPECT_EQ(values["severity"], "7");
    EXPECT_EQ(values["client_risk_level"], e.ClientId.empty() ? "0" : "9000000000");
    EXPECT_EQ(values["client_group_name"], e.ClientId.empty() ? "Unassigned" : "Staff");
    EXPECT_EQ(values["bluetooth_ble"], e.BTId.empty() ? "false" : "true");
    EXPECT_EQ(values["celltower_threat_level"], "-3");
  }
}

}  // namespace
}  // namespace kestrune
