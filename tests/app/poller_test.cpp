// The polling loop against a scripted API, on a clock that only moves when the loop sleeps.
#include "app/poller.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/auth.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_api.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/rfc3339.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

using testing::Canned;
using testing::LogCapture;

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(TimeValue start) : now_(start) {}
  TimeValue now() override { return now_; }
  std::chrono::nanoseconds monotonic() override { return slept_; }
  void sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    slept_ += d;
    now_.unix_seconds += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  TimeValue now_;
  std::chrono::nanoseconds slept_{0};
};

TimeValue at(std::string_view rfc3339) { return *parseRfc3339(rfc3339); }

std::string eventsAnswer(const std::vector<std::string>& timestamps) {
  std::string body = R"({"status":"success","data":{"events":[)";
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    if (i) body += ",";
    body += R"({"id":"e)" + std::to_string(i) + R"(","summary":"Rogue AP","severity":5,)" +
            R"("source":"ap","identifier":"ROGUE_AP","timestamp":")" + timestamps[i] + "\"}";
  }
  return body + "]}}";
}

const Canned kTokens{200, "application/json",
                     R"({"status":"success","data":{"access_token":"a1","refresh_token":"r1"}})"};

std::size_t countLines(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(needle) != std::string::npos;
  }));
}

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config().reset();
    config().setDefault("api.url", Value::ofText(api.root()));
    config().setDefault("statefile", Value::ofText((dir.path() / "kestrune.state").string()));
    config().setDefault("sleep", Value::ofInteger(30));
    config().setDefault("minimum_severity", Value::ofInteger(1));
    JWT = {};
    api.byDefault("login", kTokens);
    EventLog().setTextFormat(TextSettings::eventLog());
  }
  void TearDown() override {
    config().reset();
    EventLog().setTextFormat(TextSettings::defaults());
  }

  testing::TempDir dir;
  testing::ScriptedApi api;
  LogCapture app{AppLogger()};
  LogCapture events{EventLog()};
  VirtualClock clock{at("2021-06-01T10:00:30Z")};
};

TEST_F(PollerTest, PositionMovesOneSecondPastTheLastEventInAnswerOrder) {
  struct Case {
    std::vector<std::string> timestamps;
    std::string want;
  };
  const Case cases[] = {
      {{"2021-06-01T10:00:00Z", "2021-06-01T10:00:05Z"}, "2021-06-01T10:00:06Z"},
      {{"2021-06-01T10:00:05Z", "2021-06-01T10:00:00Z"}, "2021-06-01T10:00:01Z"},
      {{"2021-06-01T10:00:05.5Z"}, "2021-06-01T10:00:06.5Z"},
      {{"2021-06-01T12:00:05+02:00"}, "2021-06-01T12:00:06+02:00"},
      // A time that does not parse leaves the position where the event before it put it.
      {{"2021-06-01T10:00:05Z", "yesterday"}, "2021-06-01T10:00:06Z"},
  };
  for (const auto& c : cases) {
    api.queue("events", {200, "application/json", eventsAnswer(c.timestamps)});
    Poller poller(clock);
    poller.start();
    poller.cycle();
    EXPECT_EQ(poller.state().LastTimestamp, at(c.want)) << c.want;
    EXPECT_EQ(ReadState().state, poller.state()) << "saved at the end of the cycle";
    std::filesystem::remove(dir.path() / "kestrune.state");
  }
  EXPECT_EQ(countLines(app.lines(), R"(msg="parsing time \"yesterday\")"), 1u);
  EXPECT_EQ(countLines(events.lines(), "msg=\"Rogue AP\""), 8u) << "every event forwarded";
}

TEST_F(PollerTest, FreshStartLooksBackAndRecordsTheCycle) {
  config().setDefault("subminutes", Value::ofInteger(15));
  dir.write("kestrune.state", "");  // as the start-up check leaves a fresh installation
  api.queue("events", {200, "application/json", eventsAnswer({})});
  Poller poller(clock);
  poller.start();
  EXPECT_EQ(poller.state().LastTimestamp, at("2021-06-01T09:45:30Z"));
  poller.cycle();
  const auto lines = app.lines();
  ASSERT_EQ(lines.size(), 5u) << app.text();
  EXPECT_NE(lines[0].find(R"(level=info msg="Starting Quillon kestrune v1.2.0 . . .")"),
            std::string::npos);
  EXPECT_NE(lines[1].find(R"(level=error msg=EOF)"), std::string::npos) << "the empty state file";
  EXPECT_NE(lines[2].find(R"(msg="Requesting events from Quillon Console . . ." )"
                          R"(StartDate="2021-06-01 09:45:30 +0000 UTC")"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find(R"(msg="0 events received and forwarded to logger")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"(msg="Sleeping 30 seconds . . .")"), std::string::npos);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(30)});
  const auto sent = api.requests("events");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("start_timestamp":"1622540730")"), std::string::npos)
      << sent[0].body;
}

TEST_F(PollerTest, SignInRetriesEveryThirtySecondsUntilItSucceeds) {
  const Canned refused{403, "application/json",
                       R"({"status":"error","message":"invalid api key","code":"E401"})"};
  for (int i = 0; i < 3; ++i) api.queue("login", refused);
  Poller poller(clock);
  poller.start();
  EXPECT_EQ(countLines(app.lines(), "Waiting 30 seconds to try logging in again . . ."), 3u);
  EXPECT_EQ(countLines(events.lines(), R"(level=error msg="invalid api key")"), 3u);
  EXPECT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(api.requests("login").size(), 4u);
  EXPECT_EQ(poller.state().Tokens, (Tokens{"a1", "r1"}));
}

TEST_F(PollerTest, StoredRefreshTokenIsTriedFirstAndStalePositionsAreRefreshed) {
  StateStruct stored;
  stored.LastTimestamp = at("2021-05-31T09:00:29Z");  // 25 hours back
  stored.Tokens = {"old-access", "r0"};
  ASSERT_TRUE(SaveState(stored, dir.path() / "kestrune.state"));
  api.queue("refresh", {200, "application/json", R"({"data":{"access_token":"a2"}})"});
  Poller poller(clock);
  poller.start();
  EXPECT_TRUE(api.requests("login").empty());
  EXPECT_EQ(poller.state().Tokens, (Tokens{"a2", "r0"}));
  EXPECT_EQ(poller.state().LastTimestamp, at("2021-06-01T10:00:30Z"));
  EXPECT_EQ(countLines(app.lines(), R"(msg="Stale timestamp in state file, refreshing" )"
                                    R"(StartDate="2021-05-31 09:00:29 +0000 UTC")"),
            1u)
      << app.text();
}

TEST_F(PollerTest, FailedEventListKeepsThePositionAndStillSaves) {
  api.queue("events", {200, "application/json", eventsAnswer({"2021-06-01T10:00:10Z"})});
  api.queue("events", {503, "application/json",
                       R"({"status":"error","message":"maintenance","code":"E503"})"});
  Poller poller(clock);
  poller.start();
  poller.cycle();
  const TimeValue reached = poller.state().LastTimestamp;
  std::filesystem::remove(dir.path() / "kestrune.state");
  poller.cycle();
  EXPECT_EQ(poller.state().LastTimestamp, reached);
  EXPECT_EQ(ReadState().state.LastTimestamp, reached);
  EXPECT_EQ(countLines(app.lines(), R"(level=error msg=maintenance)"), 1u);
  EXPECT_EQ(countLines(events.lines(), R"(level=error msg=maintenance)"), 1u);
  EXPECT_EQ(countLines(app.lines(), R"(msg="0 events received and forwarded to logger")"), 1u);
}

TEST_F(PollerTest, CefModeWritesOneLinePerEventAndSleepKeepsItsUnit) {
  config().setDefault("syslog.format", Value::ofText("cef"));
  config().setDefault("sleep", Value::ofText("90s"));
  api.queue("events",
            {200, "application/json", eventsAnswer({"2021-06-01T10:00:00Z", "not a time"})});
  Poller poller(clock);
  poller.start();
  poller.cycle();
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), 2u) << events.text();
  EXPECT_EQ(lines[0].rfind(R"(level=info msg="CEF:0|Quillon|ap|1.0|ROGUE_AP|Rogue AP|5|)"
                           R"(smac= dmac= rt=1622541600000 externalId=e0 )",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1],
            R"(level=info msg="parsing time \"not a time\": expected 4 digits for year at byte 0")")
      << "the CEF error stands in for the line";
  EXPECT_EQ(clock.sleeps.back(), std::chrono::seconds(90));
  EXPECT_EQ(countLines(app.lines(), R"(msg="Sleeping 90 seconds . . .")"), 1u);
}

}  // namespace
}  // namespace kestrune
