// `kestrune run` end to end: the built binary against the simulated console, in a temporary
// HOME and working directory, stopped after a few cycles.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "state/state.hpp"
#include "support/fake_http_server.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"
#include "util/clock.hpp"
#include "util/rfc3339.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Process;

// One event read back from a text log line: the id is the part of its link after /events/view/,
// the time its timestamp field. Together they let a test tell a repeated event from a missing one.
struct Forwarded {
  std::string id;
  TimeValue time;
};

// The events of the event log's text lines, in the order written.
std::vector<Forwarded> forwardedEvents(const std::string& err) {
  // Lines without both an event link and a timestamp, error lines among them, do not match and are
  // skipped. The raw string needs its own delimiter because the pattern itself contains a
  // parenthesis followed by a quote.
  static const std::regex line(R"re(id="[^"]*/events/view/([^"]+)".* timestamp="([^"]+)")re");
  std::vector<Forwarded> out;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) out.push_back({m[1], *parseRfc3339(m[2].str())});
  }
  return out;
}

using testing::count;

// Whole milliseconds, the rest cut off: 12 s and 250,000,000 ns give 12250.
std::int64_t millis(const TimeValue& t) { return t.unix_seconds * 1000 + t.nanos / 1'000'000; }

// The simulator makes one event every 250 ms: forwarded events must follow each other at exactly
// that step, none missing and none twice.
void expectUnbrokenRun(const std::vector<Forwarded>& events) {
  // A fatal failure here leaves only this helper; the calling test runs on, marked as failed.
  ASSERT_FALSE(events.empty());
  std::set<std::string> ids;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(ids.insert(events[i].id).second) << "forwarded twice: " << events[i].id;
    // The first event has no predecessor. After one at 10.750 s the next must be at 11.000 s
    // (11000 - 10750 = 250); a skipped event would give 500, a repeated one 0.
    if (i) {
      EXPECT_EQ(millis(events[i].time) - millis(events[i - 1].time), 250) << "at event " << i;
    }
  }
}

// Each test gets a fixture object of its own, hence its own directory and simulator. Processes
// started within one test share both, so a later one finds the state file an earlier one left.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { writeConfig(""); }

  // The extra text follows the top-level settings, so it must be whole YAML lines at that level.
  // The key has to equal the one the simulator is started with.
  void writeConfig(const std::string& extra) {
    dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                   "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\n" + extra);
  }

  // HOME is set last and so wins over a value the caller passes. The working directory is the one
  // that holds kestrune.yaml and kestrune.state.
  std::unique_ptr<Process> start(std::map<std::string, std::string> env = {}) {
    env["HOME"] = dir.path().string();
    return std::make_unique<Process>(KESTRUNE_BIN, std::vector<std::string>{"run"},
                                     testing::ProcessOptions{.cwd = dir.path(), .env = env});
  }

  // Counts the summaries since the process started, not since the last call: cycles(child, 3)
  // after cycles(child, 1) waits for two more at most.
  static bool cycles(Process& child, std::size_t n) {
    return child.waitFor(
        [n](const std::string& o, const std::string&) {
          return count(o, "events received and forwarded to logger") >= n;
        },
        15s);
  }

  void simControl(const std::string& path) {
    httplib::Client c("127.0.0.1", sim.port());
    auto r = c.Post(path.c_str());
    ASSERT_TRUE(r && r->status == 200) << path;
  }

  testing::TempDir dir;
  // Four events a second make the 250 ms step that expectUnbrokenRun checks.
  testing::SimProcess sim{{"--rate", "4", "--seed", "11", "--api-key", "e2e-key"}};
};

TEST_F(RunTest, FirstRunLooksBackAndARestartResumesOneSecondPastTheLastEvent) {
  // Taken before the launch, so a slow start can only move the first event later. With a start at
  // second 1000, the first event must fall in 939 to 945.
  const auto started = systemClock().now();
  auto first = start();
  ASSERT_TRUE(cycles(*first, 3)) << first->out() << first->err();
  // Stopped before its log is read, so that run1 holds the last event it forwarded; otherwise the
  // join with run2 could show a false gap.
  first->stop();
  const auto run1 = forwardedEvents(first->err());
  ASSERT_FALSE(run1.empty()) << first->err();
  // The first window starts a minute back (give or take a slow start of the program).
  EXPECT_GE(run1.front().time.unix_seconds, started.unix_seconds - 61) << first->out();
  EXPECT_LE(run1.front().time.unix_seconds, started.unix_seconds - 55) << first->out();
  EXPECT_EQ(count(first->out(), "level=error msg=EOF"), 1u) << "the fresh state file, once";

  auto second = start();
  // Waits for events, not cycles: with a 200 ms sleep and an event every 250 ms, a cycle may bring
  // none.
  ASSERT_TRUE(second->waitFor(
      [](const std::string&, const std::string& e) { return forwardedEvents(e).size() >= 8; }, 15s))
      << second->out() << second->err();
  second->stop();
  const auto run2 = forwardedEvents(second->err());
  ASSERT_FALSE(run2.empty()) << second->err();
  EXPECT_EQ(count(second->out(), "level=error"), 0u) << second->out();

  // Checked as one list, so the step from the last event of the first run to the first of the
  // second must be 250 ms too, and no id may occur in both.
  auto all = run1;
  all.insert(all.end(), run2.begin(), run2.end());
  expectUnbrokenRun(all);
}

TEST_F(RunTest, StaleAndDamagedStateFilesStartFromTheLookBackWindow) {
  StateStruct stale;
  stale.LastTimestamp = systemClock().now();
  stale.LastTimestamp.unix_seconds -= 25 * 3600;
  ASSERT_TRUE(SaveState(stale, dir.path() / "kestrune.state"));
  auto child = start();
  ASSERT_TRUE(cycles(*child, 1)) << child->out();
  child->stop();
  EXPECT_EQ(count(child->out(), "msg=\"Stale timestamp in state file, refreshing\" StartDate="), 1u)
      << child->out();
  auto events = forwardedEvents(child->err());
  ASSERT_FALSE(events.empty());
  // The saved time is 25 hours old, so this bound lies one hour back. An event from the last
  // minute passes; resuming from the saved time would start far below it.
  EXPECT_GT(events.front().time.unix_seconds, stale.LastTimestamp.unix_seconds + 24 * 3600);

  dir.write("kestrune.state", "\x16\xff\x82 not a state file");
  auto damaged = start();
  // Two cycles, so that an error repeated in each cycle would raise the count below above one.
  ASSERT_TRUE(cycles(*damaged, 2)) << damaged->out();
  damaged->stop();
  EXPECT_EQ(count(damaged->out(), "level=error"), 1u) << damaged->out();
  expectUnbrokenRun(forwardedEvents(damaged->err()));
  EXPECT_TRUE(ReadState(dir.path() / "kestrune.state").error == std::nullopt)
      << "the next save replaced the damaged file";
}

// A success status whose body says "error" is that error: its message on the event log, none of
// its events forwarded, and the next cycle asks from where the failed one did.
TEST_F(RunTest, AnErrorRecordAnsweredWithStatus200IsTheErrorItSays) {
  auto child = start();
  ASSERT_TRUE(cycles(*child, 1)) << child->out();
  // The fault applies to one event request only, so the cycles after it can succeed and show where
  // they resume.
  simControl("/_sim/fault?name=error&op=events&count=1&status=200");
  ASSERT_TRUE(child->waitFor(
      [](const std::string&, const std::string& e) { return count(e, "level=error") >= 1; }, 10s))
      << child->out() << child->err();
  ASSERT_TRUE(cycles(*child, 3)) << child->out();
  child->stop();
  // The newline in the pattern requires the message to end the line.
  EXPECT_EQ(count(child->err(), "level=error msg=\"Simulated failure\"\n"), 1u) << child->err();
  EXPECT_EQ(count(child->err(), "level=error"), 1u) << child->err();
  expectUnbrokenRun(forwardedEvents(child->err()));
}

TEST_F(RunTest, ExpiredTokenIsRefreshedAndAFailedCycleKeepsThePosition) {
  auto child = start();
  ASSERT_TRUE(cycles(*child, 1)) << child->out();
  simControl("/_sim/expire");
  ASSERT_TRUE(cycles(*child, 3)) << child->out();
  simControl("/_sim/fault?name=error&op=events&count=1&status=503");
  ASSERT_TRUE(
      child->waitFor([](const std::string& o,
                        const std::string&) { return o.find("level=error") != std::string::npos; },
                     10s))
      << child->out();
  ASSERT_TRUE(cycles(*child, 6)) << child->out();
  child->stop();

  const auto out = child->out();
  EXPECT_GE(count(out, "msg=\"API Token expired, refreshing . . .\""), 1u) << out;
  EXPECT_EQ(count(child->err(), "level=error"), 1u) << "the event list error on the event log";
  // The cycle after the failure asks from where the failed one did.
  std::vector<std::string> starts;
  std::istringstream in(out);
  // The number of requests logged before the last error line; earlier errors are overwritten. With
  // requests A, B, then the error, then B again, it is 2: starts[1] is the failed request and
  // starts[2] the one after it.
  std::size_t failed_at = 0;
  for (std::string l; std::getline(in, l);) {
    if (auto p = l.find("StartDate=");
        p != std::string::npos && l.find("Requesting") != std::string::npos)
      starts.push_back(l.substr(p));
    if (l.find("level=error") != std::string::npos) failed_at = starts.size();
  }
  ASSERT_GE(starts.size(), failed_at + 1);
  // Without a request before the error, the index failed_at - 1 would wrap around.
  ASSERT_GE(failed_at, 1u);
  EXPECT_EQ(starts[failed_at], starts[failed_at - 1]);
  expectUnbrokenRun(forwardedEvents(child->err()));
}

TEST_F(RunTest, CefModeAndJsonLines) {
  auto cef = start({{"SYSLOG.FORMAT", "cef"}});
  ASSERT_TRUE(cycles(*cef, 1)) << cef->out();
  cef->stop();
  std::istringstream lines(cef->err());
  std::size_t n = 0;
  for (std::string l; std::getline(lines, l); ++n)
    EXPECT_EQ(l.rfind("level=info msg=\"CEF:0|Quillon|", 0), 0u) << l;
  // An empty log would pass the loop without a single check.
  EXPECT_GT(n, 0u);

  std::filesystem::remove(dir.path() / "kestrune.state");  // look back again for events
  auto json = start({{"OUTPUT_FORMAT", "json"}});
  ASSERT_TRUE(cycles(*json, 1)) << json->out();
  json->stop();
  EXPECT_NE(json->out().find("msg=\"Setting JSON format for output\""), std::string::npos);
  std::istringstream jl(json->err());
  n = 0;
  for (std::string l; std::getline(jl, l); ++n) {
    EXPECT_EQ(l.front(), '{') << l;
    EXPECT_NE(l.find(R"("level":"info")"), std::string::npos) << l;
    // The severity must be a bare integer: 3 followed by a comma or brace matches, a quoted "3"
    // does not.
    EXPECT_TRUE(std::regex_search(l, std::regex(R"("severity":-?\d+[,}])"))) << l;
  }
  EXPECT_GT(n, 0u);
}

TEST_F(RunTest, SlackWebhookGetsEveryEventAndTheEventLogNone) {
  testing::FakeHttpServer slack;
  auto child = start({{"SLACK.WEBHOOK", slack.url("/hook")}});
  ASSERT_TRUE(cycles(*child, 2)) << child->out();
  // Posts leave from background senders: every event of the cycles reported so far must arrive
  // before the process is stopped (a stop loses what is still queued).
  std::size_t forwarded = 0;
  std::regex summary(R"((\d+) events received)");
  // A named copy, because the regex iterators point into it. It also fixes the sum to the cycles
  // reported by now: summaries of 12 and 3 events make 15 posts to wait for.
  const auto out = child->out();
  for (std::sregex_iterator it(out.begin(), out.end(), summary), end; it != end; ++it)
    forwarded += std::stoul((*it)[1]);
  ASSERT_GT(forwarded, 0u);
  EXPECT_TRUE(slack.waitForRequests(forwarded, 30s))
      << slack.requests().size() << " of " << forwarded;
  child->stop();
  const auto posts = slack.requests();
  std::set<std::string> bodies;
  for (const auto& post : posts) EXPECT_TRUE(bodies.insert(post.body).second) << "posted twice";
  EXPECT_EQ(posts.front().header("Content-Type"), "application/json; charset=utf-8");
  // Text log lines carry this part of the event link, so its absence shows that no event went to
  // the event log as well.
  EXPECT_EQ(child->err().find("events/view"), std::string::npos) << child->err();
}

}  // namespace
}  // namespace kestrune
