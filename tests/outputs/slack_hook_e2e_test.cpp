// The built binary in CEF mode with a Slack webhook, against the simulated console: every record
// of the event log becomes one Slack message, and the event log writes JSON lines.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "support/fake_http_server.hpp"
#include "support/json_tree.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/slack_reading.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Defaulted comparison orders by color, then text; the sorts and std::includes calls below rely on
// that order.
struct Message {
  std::string color;
  std::string text;
  friend bool operator==(const Message&, const Message&) = default;
  friend auto operator<=>(const Message&, const Message&) = default;
};

// Takes only lines ended by a newline, since the child may still be writing the last one and half
// a record would not parse: "a\nb" gives just "a".
std::vector<std::string> completeLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A member without a string value becomes a text naming its key, so two different missing keys do
// not compare equal: "<missing fallback>" against "<missing text>" fails the check in
// postedMessages.
std::string member(const testing::JsonValue& e, const char* key) {
  const auto v = e[key].string();
  return v ? std::string(*v) : "<missing " + std::string(key) + ">";
}

// What each event log line should become in Slack: its message, coloured by its level.
std::vector<Message> expectedMessages(const std::vector<std::string>& lines) {
  std::vector<Message> out;
  for (const auto& line : lines) {
    const auto doc = testing::parseJson(line);
    EXPECT_TRUE(doc) << "not a JSON line: " << line;
    if (!doc || doc->kind() != testing::JsonValue::Kind::Object) continue;
    const std::string level = member(*doc, "level");
    // Only the two levels this run should log have a colour. Another level turns into a mark such
    // as "?warning", which makes the comparison with the posts fail instead of passing unnoticed.
    out.push_back({level == "error"  ? "danger"
                   : level == "info" ? "good"
                                     : "?" + level,
                   member(*doc, "msg")});
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Message> postedMessages(const std::vector<testing::FakeHttpServer::Request>& rs) {
  std::vector<Message> out;
  for (const auto& r : rs) {
    const auto doc = testing::parseJson(r.body);
    EXPECT_TRUE(doc) << r.body;
    if (!doc) continue;
    const testing::JsonValue& a = (*doc)["attachments"][0];
    if (!a.present()) {
      ADD_FAILURE() << "no attachment: " << r.body;
      continue;
    }
    EXPECT_EQ(member(a, "fallback"), member(a, "text")) << r.body;
    // Event messages carry an author_name, which the verbose test below relies on, so its absence
    // here shows that CEF mode sends events through the hook alone.
    for (const char* absent : {"fields", "ts", "title", "author_name"}) {
      EXPECT_FALSE(a[absent].present()) << absent << " in " << r.body;
    }
    // Undoes Slack's escaping so the text can be compared with the log line's msg; a mention or
    // link would show up in controls.
    const testing::SlackReading text = testing::readAsSlack(member(a, "text"));
    EXPECT_TRUE(text.controls.empty()) << r.body;
    out.push_back({member(a, "color"), text.shown});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The service runs in dir, which holds its configuration; loopback posts go direct.
testing::ProcessOptions runOptions(const testing::TempDir& dir) {
  return {
      .cwd = dir.path(),
      .env = {{"HOME", dir.path().string()}, {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}}};
}

TEST(SlackHookRun, CefModePostsEveryEventLogRecordAndTheEventLogWritesJson) {
  testing::TempDir dir;
  testing::SimProcess sim{{"--rate", "4", "--seed", "5", "--api-key", "e2e-key"}};
  testing::FakeHttpServer slack;
  dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                 "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\n"
                                 "output_format: text\nsyslog:\n  format: cef\n"
                                 "slack:\n  webhook: " +
                                 slack.url("/services/T0/B0/secret") + "\n");
  // Declared last, so it is destroyed first, while the servers and the directory it uses still
  // exist.
  testing::Process child(KESTRUNE_BIN, {"run"}, runOptions(dir));
  ASSERT_TRUE(
      child.waitFor([](const std::string&,
                       const std::string& e) { return e.find("CEF:0|") != std::string::npos; },
                    15s))
      << child.out() << child.err();
  httplib::Client control("127.0.0.1", sim.port());
  // Makes a single events request fail with 503; the check for exactly one "danger" record below
  // depends on count=1. The result is tested before its status is read, because it holds no
  // response when the request itself failed.
  auto fault = control.Post("/_sim/fault?name=error&op=events&count=1&status=503");
  ASSERT_TRUE(fault && fault->status == 200);
  ASSERT_TRUE(child.waitFor(
      [](const std::string&, const std::string& e) {
        return e.find(R"("level":"error")") != std::string::npos;
      },
      15s))
      << child.err();

  // Every record logged so far must reach the webhook before the process is stopped.
  const auto logged = completeLines(child.err());
  EXPECT_TRUE(slack.waitForRequests(logged.size(), 15s))
      << slack.requests().size() << " of " << logged.size();
  child.stop();

  const auto wanted = expectedMessages(logged);
  const auto posted = postedMessages(slack.requests());
  ASSERT_GE(std::count_if(wanted.begin(), wanted.end(),
                          [](const Message& m) { return m.text.starts_with("CEF:0|"); }),
            1);
  ASSERT_EQ(std::count_if(wanted.begin(), wanted.end(),
                          [](const Message& m) { return m.color == "danger"; }),
            1);
  // Both lists are sorted, as std::includes needs, and duplicates count: two equal records need
  // two equal posts. There may be more posts than wanted, because records can be logged between
  // the snapshot and the stop.
  EXPECT_TRUE(std::includes(posted.begin(), posted.end(), wanted.begin(), wanted.end()))
      << "a logged record without its message";
  // Read again after the stop, to take in records that came after the snapshot. The two checks
  // together hold the posts between the snapshot and the full log.
  const auto all = expectedMessages(completeLines(child.err()));  // one message per record
  EXPECT_TRUE(std::includes(all.begin(), all.end(), posted.begin(), posted.end()))
      << "a message without its record";
  EXPECT_EQ(child.out().find("secret"), std::string::npos) << "the webhook is not logged";
}

// Outside CEF mode events take the event message road only; with verbose the hook posts the
// start-up record, and nothing else when no error occurs.
TEST(SlackHookRun, VerboseRunPostsTheStartRecordAndEventsOnlyAsEventMessages) {
  testing::TempDir dir;
  testing::SimProcess sim{{"--rate", "4", "--seed", "6", "--api-key", "e2e-key"}};
  testing::FakeHttpServer slack;
  dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                 "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\n"
                                 "slack:\n  webhook: " +
                                 slack.url("/hook") + "\n");
  testing::Process child(KESTRUNE_BIN, {"run", "-v"}, runOptions(dir));
  std::size_t forwarded = 0;
  ASSERT_TRUE(child.waitFor(
      [&](const std::string& o, const std::string&) {
        static const std::regex summary(R"((\d+) events received and forwarded)");
        // The predicate gets the whole output on each call, so the sum must start over: summaries
        // of 2 and 3 events give 5 however often it runs, where a kept sum would grow with each
        // call.
        forwarded = 0;
        for (std::sregex_iterator it(o.begin(), o.end(), summary), end; it != end; ++it)
          forwarded += std::stoul((*it)[1]);
        return forwarded > 0;
      },
      15s))
      << child.out();
  // One post for each forwarded event, plus one for the start-up record.
  EXPECT_TRUE(slack.waitForRequests(forwarded + 1, 15s)) << slack.requests().size();
  child.stop();

  std::size_t event_messages = 0;
  std::vector<Message> hook_messages;
  for (const auto& r : slack.requests()) {
    const auto doc = testing::parseJson(r.body);
    ASSERT_TRUE(doc) << r.body;
    const testing::JsonValue& a = (*doc)["attachments"][0];
    ASSERT_TRUE(a.present()) << r.body;
    if (member(a, "author_name") == "Quillon") {
      ++event_messages;
    } else {
      hook_messages.push_back({member(a, "color"), member(a, "fallback")});
    }
  }
  // Not an exact match, because more events can be forwarded between the wait and the stop.
  EXPECT_GE(event_messages, forwarded);
  // Exact equality also rules out a second hook message; #9B30FF is the colour of debug, the
  // start-up record's level.
  EXPECT_EQ(hook_messages, (std::vector<Message>{{"#9B30FF", "Quillon kestrune loaded"}}));
  EXPECT_TRUE(std::regex_search(
      child.out(),
      std::regex(R"(\{"level":"debug","msg":"Quillon kestrune loaded","time":"[^"]+"\}\n)")))
      << child.out();
}

}  // namespace
}  // namespace kestrune
