// A stop request in the middle of a cycle: the loop hands on the event in hand and the rest of its
// second, saves the position past them, and ends by the signal that asked.
#include <gtest/gtest.h>

#include <csignal>

#include "api/auth.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "run/poller.hpp"
#include "run/signals.hpp"
#include "setup/api_settings_setup.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_api.hpp"
#include "support/temp_dir.hpp"
#include "util/rfc3339.hpp"

namespace kestrune {
namespace {

// Asks for a stop when the event log takes the record of the event with the given summary.
class StopOnSummary final : public Hook {
 public:
  explicit StopOnSummary(std::string summary) : summary_(std::move(summary)) {}
  std::span<const Level> levels() const override { return kInfo; }
  Outcome fire(const Record& record) override {
    if (record.message == summary_) requestStop(SIGTERM);
    return Outcome::delivered();
  }

 private:
  static constexpr Level kInfo[] = {Level::Info};
  std::string summary_;
};

std::string eventsAnswer(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string body = R"({"status":"success","data":{"events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) body += ",";
    body += R"({"id":"e)" + std::to_string(i) + R"(","summary":")" + events[i].first +
            R"(","severity":5,"source":"ap","identifier":"ROGUE_AP","timestamp":")" +
            events[i].second + "\"}";
  }
  return body + "]}}";
}

TEST(PollerStop, HandsOnTheRestOfTheSecondInHandSavesAndEndsByTheSignal) {
  testing::TempDir dir;
  testing::ScriptedApi api;
  config().reset();
  config().setDefault("api.url", Value::ofText(api.root()));
  config().setDefault("statefile", Value::ofText((dir.path() / "kestrune.state").string()));
  config().setDefault("sleep", Value::ofInteger(30));
  config().setDefault("minimum_severity", Value::ofInteger(1));
  config().setDefault("subminutes", Value::ofInteger(1));  // the events lie in the window
  JWT = {};
  api.byDefault("login",
                {200, "application/json",
                 R"({"status":"success","data":{"access_token":"a","refresh_token":"r"}})"});
  api.byDefault("events", {200, "application/json",
                           eventsAnswer({{"first", "2021-06-01T10:00:10.2Z"},
                                         {"in hand", "2021-06-01T10:00:11.1Z"},
                                         {"same second", "2021-06-01T10:00:11.8Z"},
                                         {"next second", "2021-06-01T10:00:12.0Z"},
                                         {"later", "2021-06-01T10:00:13.0Z"}})});
  EventLog().addHook(std::make_unique<StopOnSummary>("in hand"));
  testing::LogCapture events(EventLog());
  testing::FakeClock clock(*parseRfc3339("2021-06-01T10:00:30Z"));

  clearStopRequest();
  Poller poller(clock, readApiSettings(config()));
  poller.start();
  poller.cycle();
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("msg=\"same second\""), std::string::npos) << lines[2];
  EXPECT_EQ(poller.state().LastTimestamp, *parseRfc3339("2021-06-01T10:00:12.8Z"));
  EXPECT_EQ(ReadState().state, poller.state()) << "saved before the loop ends";

  // The whole run ends as SIGTERM's default action would.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  clearStopRequest();
  {
    // The death test's child runs this test again from the top and dies by the signal, so the
    // folder it makes is never removed by its owner: make it inside ours.
    testing::ScopedEnv child_temp("TMPDIR", dir.path().string());
    EXPECT_EXIT(Poller(clock, readApiSettings(config())).run(), ::testing::KilledBySignal(SIGTERM), "");
  }
  clearStopRequest();
  config().reset();
}

}  // namespace
}  // namespace kestrune
