#include "api/events.hpp"

#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "support/gather_events.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/recording_reporter.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_api.hpp"
#include "util/metrics.hpp"

namespace kestrune {
namespace {

using testing::Canned;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kTwoEvents =
    R"({"status":"success","data":{"events":[{"id":"e1","severity":5},)"
    R"({"id":"e2","source":"ap"}]}})";
constexpr const char* kTooEarly =
    "Requested start date was too early; defaulting to the last 24 hours.";
constexpr const char* kExpiredToken = "API Token expired, refreshing . . .";

TimeValue at(std::int64_t seconds, std::int32_t nanos = 0) {
  TimeValue t;
  t.unix_seconds = seconds;
  t.nanos = nanos;
  return t;
}

class EventListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config().reset();
    config().setDefault("api.url", Value::ofText(api.root()));
    config().setDefault("minimum_severity", Value::ofInteger(1));
    JWT = {"a0", "r0"};
    api.byDefault("refresh", {200, "application/json", R"({"data":{"access_token":"a-new"}})"});
  }
  void TearDown() override {
    config().reset();
    JWT = {};
  }

  size_t countLines(const std::string& message) const {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(message) != std::string::npos;
    return n;
  }

  std::string sentBody() const {
    auto seen = api.requests("events");
    return seen.empty() ? std::string() : seen.back().body;
  }

  testing::ScriptedApi api;
  testing::RecordingReporter reports;
  testing::LogCapture log{AppLogger()};
  testing::FakeClock clock{at(kNow, 500'000'000), std::chrono::seconds(1)};
};

TEST_F(EventListTest, ReturnsTheEventsInOrderAndSendsTheFilters) {
  config().setDefault("include_sources",
                      Value::ofList({Value::ofText("ap"), Value::ofText("client")}));
  api.queue("events",
            {200, "application/json", kTwoEvents, {{"Date", "Fri, 15 Jan 2027 08:00:07 GMT"}}});

  ListedWindow window;
  auto got = testing::gatherEvents(at(kNow - 60, 900'000'000), clock, &window);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(window.start, at(kNow - 60)) << "the start sent, in whole seconds";
  EXPECT_EQ(window.end, at(kNow)) << "the end sent, in whole seconds";
  EXPECT_EQ(window.consoleTime, at(kNow + 7)) << "the answer's Date header";
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Id, "e1");
  EXPECT_EQ((*got)[0].Severity, 5);
  EXPECT_EQ((*got)[1].Source, "ap");

  auto seen = api.requests("events");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/apiv1/customer/events");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer a0");
  EXPECT_EQ(seen[0].body,
            R"({"start_timestamp":"1799999940","end_timestamp":"1800000000","minimum_severity":1,)"
            R"("exclude_sources":null,"include_sources":["ap","client"]})");
  EXPECT_EQ(countLines("Requested start date"), 0u);
}

TEST_F(EventListTest, BlankSourceTextIsSentAsAnEmptyList) {
  config().setDefault("exclude_sources", Value::ofText(""));
  config().enableEnvironment();
  api.queue("events", {200, "application/json", kTwoEvents});
  auto got = [&] {
    testing::ScopedEnv sources("INCLUDE_SOURCES", " \t ");
    return testing::gatherEvents(at(kNow - 60), clock);
  }();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(sentBody().ends_with(R"("exclude_sources":[],"include_sources":[]})")) << sentBody();
}

TEST_F(EventListTest, WindowIsClampedToTheLast24Hours) {
  struct Case {
    const char* name;
    TimeValue start;
    std::string startSent;
    bool clamped;
  };
  const Case cases[] = {
      {"25 hours back", at(kNow - 25 * 3600), "1799913600", true},
      {"a nanosecond over 24 hours", at(kNow - 86400, 499'999'999), "1799913600", true},
      {"exactly 24 hours", at(kNow - 86400, 500'000'000), "1799913600", false},
      {"zero time", TimeValue{}, "1799913600", true},
      {"far beyond any duration", at(INT64_MIN), "1799913600", true},
      {"in the future", at(kNow + 3600), "1800003600", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.queue("events", {200, "application/json", R"({"data":{"events":[]}})"});
    const size_t messagesBefore = countLines(kTooEarly);
    auto got = testing::gatherEvents(c.start, clock);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const std::string window =
        R"({"start_timestamp":")" + c.startSent + R"(","end_timestamp":"1800000000",)";
    EXPECT_TRUE(sentBody().starts_with(window)) << sentBody();
    EXPECT_EQ(countLines(kTooEarly), messagesBefore + (c.clamped ? 1 : 0));
  }
}

TEST_F(EventListTest, ThreeExpiredTokensGiveAnEmptyListWithoutError) {
  api.byDefault("events", {401, "application/json", R"({"status":"error","message":"expired"})"});
  auto got = testing::gatherEvents(at(kNow - 10), clock);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(countLines(kExpiredToken), 3u);
  EXPECT_EQ(api.requests("refresh").size(), 3u);
  auto seen = api.requests("events");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].body, seen[0].body);  // one window for every attempt
  EXPECT_EQ(seen[2].body, seen[0].body);
  EXPECT_TRUE(reports.messages().empty());
}

TEST_F(EventListTest, RetryAfterARefreshCarriesTheNewToken) {
  api.queue("events", {401, "text/plain", "expired"});
  api.queue("events", {200, "application/json", kTwoEvents});
  auto got = testing::gatherEvents(at(kNow - 10), clock);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->size(), 2u);
  auto seen = api.requests("events");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer a0");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer a-new");
  EXPECT_EQ(api.requests("refresh").at(0).header("Authorization"), "Bearer r0");
  EXPECT_EQ(countLines(kExpiredToken), 1u);
}

TEST_F(EventListTest, AFailedRefreshIsLoggedAndCountedAndTheNextAttemptStillGoes) {
  api.queue("events", {401, "text/plain", "expired"});
  api.queue("refresh", {500, "text/html", "<html>down</html>"});
  api.queue("events", {200, "application/json", kTwoEvents});
  const ApiCounters& refreshes = metrics().api("refresh");
  const std::uint64_t calls_before = refreshes.calls.load();
  const std::uint64_t failures_before = refreshes.failures.load();
  // The list's own requests count too: the one answered 401 as a failure, the retry as a call.
  const ApiCounters& lists = metrics().api("events");
  const std::uint64_t list_calls_before = lists.calls.load();
  const std::uint64_t list_failures_before = lists.failures.load();
  auto got = testing::gatherEvents(at(kNow - 10), clock);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(
      countLines("level=error msg=\"Token refresh failed\" error=\"unexpected refresh answer"), 1u)
      << log.lines().size();
  EXPECT_EQ(refreshes.calls.load() - calls_before, 1u);
  EXPECT_EQ(refreshes.failures.load() - failures_before, 1u);
  EXPECT_EQ(lists.calls.load() - list_calls_before, 2u);
  EXPECT_EQ(lists.failures.load() - list_failures_before, 1u);
}

TEST_F(EventListTest, AnswersThatEndTheCall) {
  struct Case {
    const char* name;
    Canned answer;
    std::string error;  // "" for success; a prefix ending in "*"
  };
  const Case cases[] = {
      {"error record",
       {403, "application/json", R"({"status":"error","message":"Forbidden: tenant disabled"})"},
       "Forbidden: tenant disabled"},
      // Neither a JSON success nor a JSON error record: a failure, never "0 events".
      {"html 500", {500, "text/html", "<html>down</html>"}, "unexpected events answer: POST *"},
      {"html 404", {404, "text/html", "<html>no</html>"}, "unexpected events answer: POST *"},
      {"json 200 under another type",
       {200, "text/plain", kTwoEvents},
       "unexpected events answer: POST *"},
      {"no content", {204, "application/json", ""}, "unexpected events answer: POST *"},
      {"error record with another status",
       {500, "application/json", R"({"status":"oops"})"},
       "unexpected events answer: POST *"},
      {"no events", {200, "application/json", R"({"data":{"events":null}})"}, ""},
      {"severity out of range",
       {200, "application/json", R"({"data":{"events":[{"id":"e1"},{"id":"e2","severity":200}]}})"},
       "decode events answer: *"},
      {"401 that does not decode",
       {401, "application/json", "{not json"},
       "decode events answer: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = api.requests("events").size();
    const size_t reportsBefore = reports.messages().size();
    api.queue("events", c.answer);
    auto got = testing::gatherEvents(at(kNow - 10), clock);
    EXPECT_EQ(api.requests("events").size(), before + 1);  // no further attempt
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(got->empty());
      EXPECT_EQ(reports.messages().size(), reportsBefore);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    reports.expectReportedOnce(got.error().message, c.error, reportsBefore);
  }
  EXPECT_TRUE(api.requests("refresh").empty());
  EXPECT_EQ(countLines(kExpiredToken), 0u);
}

TEST_F(EventListTest, BadApiUrlIsReportedAfterTheWindowMessage) {
  config().setDefault("api.url", Value::ofText("::"));
  auto got = testing::gatherEvents(TimeValue{}, clock);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(reports.messages(), std::vector<std::string>{got.error().message});
  EXPECT_EQ(countLines(kTooEarly), 1u);
  EXPECT_TRUE(api.fake().requests().empty());
}

TEST_F(EventListTest, CookiesOfAnEarlierAttemptGoWithTheNext) {
  api.queue("events", {401, "text/plain", "expired", {{"Set-Cookie", "route=r7; Path=/"}}});
  api.queue("events", {200, "application/json", kTwoEvents});
  ASSERT_TRUE(testing::gatherEvents(at(kNow - 10), clock).has_value());
  auto seen = api.requests("events");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Cookie"), "route=r7");
}

}  // namespace
}  // namespace kestrune
