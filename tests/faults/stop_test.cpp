// How a run ends: SIGTERM in the middle of a large cycle, and kill -9 at random instants (200 of
// them in the slow variant).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "run_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/scripted_api.hpp"

namespace kestrune::faults {
namespace {

TEST(Stop, SigtermInALargeCycleSavesPastTheLastEventWrittenAndTheRestartGoesOnFromThere) {
  // An hour of history at 10 events a second: the first cycle carries 36,000 events.
  RunFixture run({"--rate", "10", "--history", "3700", "--max-events", "100000", "--seed", "3"});
  // A Splunk collector takes 100 events a request and 10 ms to answer each, and once the output's
  // queue is full the loop waits for room: the cycle lasts seconds, so the stop lands inside it
  // however fast the machine forwards.
  testing::FakeHttpServer collector;
  collector.handle("/services/collector", [](const auto&, auto& answer) {
    std::this_thread::sleep_for(10ms);
    answer.setContent(R"({"text":"Success","code":0})", "application/json");
  });
  run.configure("sleep: 100ms\nsubminutes: 60\nsplunk:\n  url: " +
                collector.url("/services/collector") + "\n  token: t\n");
  auto first = run.start();
  ASSERT_TRUE(first->waitFor(
      [](const std::string&, const std::string& e) { return count(e, "events/view/") >= 1; }, 60s))
      << first->out();
  const long peak_kb = peakResidentKb(first->pid());
  const auto signalled = std::chrono::steady_clock::now();
  const int status = signalAndReap(*first, SIGTERM, 20s);
  const auto stop_time = std::chrono::steady_clock::now() - signalled;
  ASSERT_EQ(status, 128 + SIGTERM);
  ASSERT_EQ(first->endingSignal(), SIGTERM) << "ended by the signal, not an exit";
  EXPECT_LT(stop_time, 6s);
  EXPECT_EQ(count(first->out(), "events received and forwarded to logger"), 1u)
      << "stopped inside the first cycle";
  EXPECT_EQ(count(first->out(), "Stopping on signal 15"), 1u) << first->out();

  const auto written = forwardedEvents(first->err());
  ASSERT_GT(written.size(), 0u);
  ASSERT_LT(written.size(), 35000u) << "the stop came before the cycle's end";
  const auto saved = run.state();
  ASSERT_FALSE(saved.error) << saved.error->message;
  EXPECT_EQ(millisOf(saved.state.LastTimestamp), written.back().millis + 1000);

  auto second = run.start();
  ASSERT_TRUE(second->waitFor(
      [](const std::string&, const std::string& e) { return count(e, "events/view/") >= 100; },
      60s));
  EXPECT_EQ(signalAndReap(*second, SIGINT, 20s), 128 + SIGINT);
  EXPECT_EQ(second->endingSignal(), SIGINT);
  const auto next = forwardedEvents(second->err());
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front().millis, written.back().millis + 100) << "the very next event, none lost";
  std::size_t posted = 0;  // each event of a request is one object starting {"time":
  for (const auto& request : collector.requests()) posted += count(request.body, R"({"time":)");
  EXPECT_GE(posted, written.size()) << "the event in hand reached Splunk";
  std::cout << "[measure] SIGTERM after " << written.size() << " events: stopped in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stop_time).count()
            << " ms, 0 lost, 0 repeated, peak resident " << peak_kb << " kB\n";
}

// An API that stops answering in the middle of a request: the stop ends the request at once
// instead of waiting out the call's 60-second limit, and it is no API failure.
TEST(Stop, SigtermDuringAHungApiRequestEndsItAtOnce) {
  testing::ScriptedApi api;
  api.byDefault("login",
                {200, "application/json",
                 R"({"status":"success","data":{"access_token":"a","refresh_token":"r"}})"});
  api.byDefault("events",
                {200, "application/json", R"({"status":"success","data":{"events":[]}})"});
  testing::TempDir dir;
  dir.write("kestrune.yaml", "api:\n  url: " + api.root() + "\n  key: k\nsleep: 100ms\n");
  testing::Process child(
      KESTRUNE_BIN, {"run"},
      testing::ProcessOptions{.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
  ASSERT_TRUE(cycles(child, 1, 30s)) << child.out();
  api.fake().hold();
  const std::size_t before = api.fake().requests().size();
  ASSERT_TRUE(api.fake().waitForRequests(before + 1, 30s)) << "the next request is in flight";

  const auto signalled = std::chrono::steady_clock::now();
  const int status = signalAndReap(child, SIGTERM, 20s);
  const auto stop_time = std::chrono::steady_clock::now() - signalled;
  api.fake().release();
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_EQ(child.endingSignal(), SIGTERM);
  EXPECT_LT(stop_time, 5s) << "the request ends with the stop, not after its time limit";
  EXPECT_EQ(count(child.out(), "abandoned, the process is stopping"), 1u) << child.out();
  EXPECT_EQ(count(child.err(), "level=error"), 0u) << "a stop is no API failure: " << child.err();
  EXPECT_FALSE(ReadState(dir.path() / "kestrune.state").error);
  std::cout << "[measure] SIGTERM during a hung API request: stopped in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stop_time).count() << " ms\n";
}

// `runs_killed` kill -9 at random instants, then an orderly run: no event lost, and each run
// repeats at most the cycle the kill before it interrupted.
void killNineAtRandomInstantsLosesNothing(int runs_killed) {
  // 20 events a second, 50 ms apart; cycles of a few dozen events every 20 ms.
  RunFixture run({"--rate", "20", "--seed", "5"});
  run.configure("sleep: 20ms\nsubminutes: 1\n");
  // Kill instants spread over a few first cycles, however slow the start (a sanitizer build).
  const auto first_cycle = [&run] {
    auto probe = run.start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(cycles(*probe, 1, 30s)) << probe->out();
    const auto took = std::chrono::steady_clock::now() - started;
    signalAndReap(*probe, SIGTERM, 20s);
    // Start again from the look-back minute: large first cycles for the kills to cut into.
    std::filesystem::remove(run.dir().path() / "kestrune.state");
    return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  }();
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_ms(
      0, static_cast<int>(std::max<std::int64_t>(120, 2 * first_cycle)));

  std::vector<std::vector<Forwarded>> runs;
  std::vector<std::int64_t> saved_after;  // the position the state file held after each kill
  std::size_t undecodable = 0;
  for (int i = 0; i < runs_killed; ++i) {
    auto child = run.start();
    // Random instants, some before the first save, most inside or between cycles.
    child->waitFor([](const std::string&, const std::string&) { return false; },
                   std::chrono::milliseconds(delay_ms(random)));
    signalAndReap(*child, SIGKILL, 10s);
    runs.push_back(forwardedEvents(child->err()));
    const auto state = run.state();
    // Before the first save the file is missing (a kill before start-up made it) or empty.
    const bool made = std::filesystem::exists(run.dir().path() / "kestrune.state");
    if (made && state.error && state.error->message != "EOF") {
      ++undecodable;
      ADD_FAILURE() << "run " << i << ": " << state.error->message;
    }
    saved_after.push_back(state.error ? 0 : millisOf(state.state.LastTimestamp));
  }
  // A last run ends in order and carries everything up to its stop.
  auto last = run.start();
  ASSERT_TRUE(cycles(*last, 3, 30s)) << last->out();
  signalAndReap(*last, SIGTERM, 20s);
  runs.push_back(forwardedEvents(last->err()));

  EXPECT_EQ(undecodable, 0u) << "the state file always decodes";
  std::map<std::int64_t, std::string> seen;  // by time: one event per 50 ms
  std::size_t repeated = 0, forwarded = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (const auto& e : runs[r]) {
      ++forwarded;
      if (!seen.emplace(e.millis, e.id).second) ++repeated;
      // A run forwards nothing the state saved before it started had already passed.
      // A run asks from the whole second of the position saved before it: it repeats at most
      // what the killed run forwarded after its last save, the cycle the kill interrupted.
      if (r > 0 && saved_after[r - 1] != 0) {
        EXPECT_GE(e.millis, saved_after[r - 1] / 1000 * 1000) << "run " << r << " went back";
      }
    }
  }
  ASSERT_GT(seen.size(), 100u);
  std::size_t gaps = 0;
  for (auto it = std::next(seen.begin()); it != seen.end(); ++it)
    if (it->first - std::prev(it)->first != 50) ++gaps;
  EXPECT_EQ(gaps, 0u) << "no event missing";
  std::cout << "[measure] first cycle after " << first_cycle << " ms; " << runs_killed
            << " kill -9 runs: " << seen.size() << " events, " << gaps << " missing, " << repeated
            << " repeated within interrupted cycles, " << forwarded << " lines\n";
}

TEST(Stop, KillNineAtRandomInstantsLosesNothingAndRepeatsOnlyTheInterruptedCycle) {
  killNineAtRandomInstantsLosesNothing(20);
}

// Ten times the kills, for the narrow instants that 20 runs seldom hit.
TEST(SlowStop, TwoHundredKillNineRunsLoseNothingAndRepeatOnlyTheInterruptedCycle) {
  killNineAtRandomInstantsLosesNothing(200);
}

}  // namespace
}  // namespace kestrune::faults
