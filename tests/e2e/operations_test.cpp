// What an operator relies on when the service runs unattended, tried on the built binary against
// a scripted API: environment names and key files for the API key, start-up diagnostics, the
// metrics listener and its health check, and the service manager's notify socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/process.hpp"
#include "support/scripted_api.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"
#include "support/wait_until.hpp"
#include "util/clock.hpp"
#include "util/time_format.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Canned;
using testing::Process;
using Env = std::map<std::string, std::string>;

const Canned kTokens{200, "application/json",
                     R"({"status":"success","data":{"access_token":"a1","refresh_token":"r1"}})"};
const Canned kNoEvents{200, "application/json", R"({"status":"success","data":{"events":[]}})"};
const Canned kServerError{500, "application/json", R"({"status":"error","message":"down"})"};

// n events a few seconds old, so the position lands just behind now.
// Ids e<first> on: the console never gives two events one id.
Canned recentEvents(int n, int first = 0) {
  std::string body = R"({"status":"success","data":{"events":[)";
  TimeValue t = systemClock().now();
  t.unix_seconds -= 5;
  t.nanos = 0;
  for (int i = 0; i < n; ++i) {
    std::string stamp;
    appendRfc3339(stamp, t);
    if (i) body += ",";
    body += R"({"id":"e)" + std::to_string(first + i) + R"(","summary":"Rogue AP","severity":5,)" +
            R"("source":"ap","identifier":"ROGUE_AP","timestamp":")" + stamp + "\"}";
    t.unix_seconds += 1;
  }
  return {200, "application/json", body + "]}}"};
}

using testing::count;

using testing::waitUntil;

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.byDefault("login", kTokens);
    api.byDefault("events", kNoEvents);
  }

  std::filesystem::path writeConfig(const std::string& extra) {
    return dir.write("kestrune.yaml", "api:\n  url: " + api.root() + "\nsleep: 200ms\n" + extra);
  }

  std::unique_ptr<Process> start(Env env = {}, std::vector<std::string> args = {"run"}) {
    env["HOME"] = dir.path().string();
    return std::make_unique<Process>(
        KESTRUNE_BIN, args, testing::ProcessOptions{.cwd = dir.path(), .env = std::move(env)});
  }

  static bool cycles(Process& child, std::size_t n) {
    return child.waitFor(
        [n](const std::string& o, const std::string&) {
          return count(o, "events received and forwarded to logger") >= n;
        },
        20s);
  }

  testing::TempDir dir, out;
  testing::ScriptedApi api;
};

TEST_F(OperationsTest, ApiKeyFromEnvironmentNamesAndKeyFiles) {
  const auto key_file = dir.write("api-key", "key-from-file\n");
  struct Case {
    const char* name;
    std::string config;
    Env env;
    std::string want;  // as the sign-in body carries it
  };
  const Case cases[] = {
      {"service manager's name", "", {{"KESTRUNE_API_KEY", "key-from-env"}}, "\"key-from-env\""},
      {"dotted name wins",
       "",
       {{"KESTRUNE_API_KEY", "key-from-env"}, {"API.KEY", "key-dotted"}},
       "\"key-dotted\""},
      {"key file, trailing newline removed",
       "  key_file: " + key_file.string() + "\n",
       {},
       "\"key-from-file\""},
      {"key file named by the environment",
       "",
       {{"KESTRUNE_API_KEY_FILE", key_file.string()}},
       "\"key-from-file\""},
  };
  std::size_t logins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("kestrune.yaml", "api:\n  url: " + api.root() + "\n" + c.config + "sleep: 200ms\n");
    std::filesystem::remove(dir.path() / "kestrune.state");  // else the stored tokens sign in
    auto child = start(c.env);
    ASSERT_TRUE(waitUntil([&] { return api.requests("login").size() > logins; }, 20s))
        << child->out() << child->err();
    child->stop();
    const auto body = api.requests("login")[logins].body;
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
    logins = api.requests("login").size();
  }
}

TEST_F(OperationsTest, MissingKeyFileStopsTheStartBeforeSigningIn) {
  const auto missing = (dir.path() / "no-such-key").string();
  dir.write("kestrune.yaml", "api:\n  url: " + api.root() + "\n  key_file: " + missing + "\n");
  const auto run = testing::runProcess(
      KESTRUNE_BIN, {"run"}, {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}}, 10s);
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_EQ(count(run.err, "Cannot read api.key_file " + missing + ": no such file or directory"),
            1u)
      << run.err;
  EXPECT_TRUE(api.requests("login").empty());
}

// Misspelt keys in the file and in the environment alike; the build's and the tests' own
// KESTRUNE_ names and the dotted spelling of a key raise nothing, and a value is never shown.
TEST_F(OperationsTest, MisspeltKeyWarnsOnceOnTheApplicationLogOnly) {
  const auto path = writeConfig("slep: 2\nsyslog:\n  sever: logs.example.net\n");
  auto child = start({{"KESTRUNE_API.KEY", "k"},
                      {"KESTRUNE_SLEPP", "hidden-value"},
                      {"KESTRUNE_BIN", "/usr/bin/kestrune"},
                      {"KESTRUNE_MINIMUM_SEVERITY", "1"}});
  ASSERT_TRUE(cycles(*child, 1)) << child->out();
  child->stop();
  const std::string app = child->out(), events = child->err();
  EXPECT_EQ(count(app, "level=warning msg=\"Unknown key \\\"slep\\\" in " + path.string() +
                           ", did you mean \\\"sleep\\\"?\""),
            1u)
      << app;
  EXPECT_EQ(count(app, "Unknown key \\\"syslog.sever\\\" in " + path.string() +
                           ", did you mean \\\"syslog.server\\\"?"),
            1u)
      << app;
  EXPECT_EQ(count(app,
                  "level=warning msg=\"Unknown key \\\"KESTRUNE_SLEPP\\\" in the "
                  "environment, did you mean \\\"KESTRUNE_SLEEP\\\"?\""),
            1u)
      << app;
  EXPECT_EQ(count(app, "Unknown key"), 3u) << "known keys raise nothing: " << app;
  EXPECT_EQ(app.find("hidden-value"), std::string::npos) << app;
  EXPECT_EQ(events.find("slep"), std::string::npos) << events;
}

TEST_F(OperationsTest, VerboseStartNamesTheFileAndEachSettingsSourceButNoSecret) {
  const auto path = writeConfig("minimum_severity: 3\n");
  auto child =
      start({{"KESTRUNE_API_KEY", "s3cret-key"}, {"KESTRUNE_SLEEP", "300ms"}}, {"run", "-v"});
  ASSERT_TRUE(cycles(*child, 1)) << child->out();
  child->stop();
  const std::string app = child->out();
  EXPECT_EQ(count(app, "msg=\"Using configuration file " + path.string() + "\""), 1u) << app;
  for (std::string line : {"Setting api.key = (set) from environment variable KESTRUNE_API_KEY",
                           "Setting sleep = 300ms from environment variable KESTRUNE_SLEEP",
                           "Setting minimum_severity = 3 from the configuration file",
                           "Setting verbose = true from flag --verbose"}) {
    EXPECT_EQ(count(app, line), 1u) << line << "\n" << app;
  }
  EXPECT_EQ(count(app, "Setting statefile"), 0u) << "defaults are not listed";
  EXPECT_EQ(count(app + child->err(), "s3cret-key"), 0u);
}

// Verbose: both logs share standard output, so lines go out in the order they were logged; an
// application-log line in the middle of a cycle sits between the events around it.
TEST_F(OperationsTest, VerboseKeepsBothLogsInTheOrderLogged) {
  Canned answer = recentEvents(3);
  // The middle event's time does not parse: its line, then the error about it, then the next.
  const auto second = answer.body.find("\"timestamp\":\"", answer.body.find("\"e1\""));
  ASSERT_NE(second, std::string::npos);
  answer.body.insert(second + 13, "not a time ");
  api.queue("events", answer);
  writeConfig("");
  auto child = start({{"KESTRUNE_API_KEY", "k"}}, {"run", "-v"});
  ASSERT_TRUE(cycles(*child, 1)) << child->out();
  child->stop();
  const std::string out = child->out();
  const auto first_event = out.find("/events/view/e0");
  const auto bad_event = out.find("/events/view/e1");
  const auto complaint = out.find("level=error", bad_event);
  const auto last_event = out.find("/events/view/e2");
  ASSERT_NE(last_event, std::string::npos) << out;
  EXPECT_LT(first_event, bad_event);
  EXPECT_LT(complaint, last_event) << "the error about e1 comes before e2's line:\n" << out;
}

// A scrape's samples by series ("name" or "name{label=\"v\"}"), after checking that every line
// is a comment or a sample of the text exposition format and that each sample's family was typed
// before it.
std::map<std::string, double> parsePrometheus(const std::string& text) {
  static const std::regex help(R"(# HELP [a-zA-Z_:][a-zA-Z0-9_:]* .*)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*"\})? (-?[0-9]+(?:\.[0-9]+)?))");
  std::map<std::string, double> samples;
  std::set<std::string> typed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, help)) continue;
    if (std::regex_match(line, m, type)) {
      EXPECT_TRUE(typed.insert(m[1]).second) << "typed twice: " << line;
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not exposition format: " << line;
      continue;
    }
    EXPECT_TRUE(typed.count(m[1])) << "sample before its TYPE: " << line;
    EXPECT_TRUE(samples.emplace(m[1].str() + m[2].str(), std::stod(m[3])).second)
        << "series twice: " << line;
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return samples;
}

TEST_F(OperationsTest, MetricsCountAScriptedRunAndHealthFollowsThePolls) {
  api.queue("events", recentEvents(3));
  api.queue("events", kServerError);
  api.queue("events", recentEvents(2, 3));
  api.queue("events", recentEvents(3));  // the first three again, as the overlap brings them
  // A minute of look-back puts the events in the window asked for.
  writeConfig("subminutes: 1\nmetrics:\n  listen: 127.0.0.1:0\n");
  auto child = start({{"KESTRUNE_API_KEY", "k"}});
  const std::regex serving(R"(Serving metrics on 127\.0\.0\.1:([0-9]+))");
  int port = 0;
  ASSERT_TRUE(child->waitFor(
      [&](const std::string& o, const std::string&) {
        std::smatch m;
        if (std::regex_search(o, m, serving)) port = std::stoi(m[1]);
        return port != 0;
      },
      20s))
      << child->out();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);

  ASSERT_TRUE(cycles(*child, 4)) << child->out();
  auto scrape = client.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), "text/plain; version=0.0.4");
  auto samples = parsePrometheus(scrape->body);
  EXPECT_EQ(samples["kestrune_build_info{version=\"1.2.0\"}"], 1);
  EXPECT_EQ(samples["kestrune_events_received_total"], 5) << "new to the run only";
  EXPECT_EQ(samples["kestrune_events_refetched_total"], 3);
  EXPECT_EQ(samples["kestrune_events_forwarded_total"], 5);
  // No output is configured: no output series, not even of the service manager or Slack.
  EXPECT_EQ(scrape->body.find("output=\""), std::string::npos) << scrape->body;
  EXPECT_TRUE(samples.contains("kestrune_service_notification_failures_total"));
  EXPECT_EQ(samples["kestrune_api_calls_total{operation=\"login\"}"], 1);
  EXPECT_EQ(samples["kestrune_api_call_failures_total{operation=\"login\"}"], 0);
  EXPECT_GE(samples["kestrune_api_calls_total{operation=\"events\"}"], 4);
  EXPECT_EQ(samples["kestrune_api_call_failures_total{operation=\"events\"}"], 1);
  const double now = static_cast<double>(systemClock().now().unix_seconds);
  EXPECT_NEAR(samples["kestrune_last_successful_poll_timestamp_seconds"], now, 30);
  // Two events from five seconds back, one second apart: the position is 2 s behind the scrape,
  // give or take a slow run.
  EXPECT_GE(samples["kestrune_position_lag_seconds"], 1.5);
  EXPECT_LT(samples["kestrune_position_lag_seconds"], 30);

  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  api.byDefault("events", kServerError);
  EXPECT_TRUE(waitUntil(
      [&] {
        auto r = client.Get("/healthz");
        return r && r->status == 503;
      },
      30s))
      << "no successful poll for longer than the window";
  EXPECT_TRUE(child->running()) << "the loop goes on while the API fails";
}

// Local users can open as many idle connections to /metrics as they like; under the usual limit
// of 1024 descriptors the loop's own (API calls, state saves) must still be there.
TEST_F(OperationsTest, IdleMetricsClientsNeverStopPollsOrSaves) {
  writeConfig("metrics:\n  listen: 127.0.0.1:0\n");
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1400) GTEST_SKIP() << "this test needs 1,100 descriptors of its own";
  const rlimit child_limit{1024, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &child_limit), 0);
  auto child = start({{"KESTRUNE_API_KEY", "k"}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::regex serving(R"(Serving metrics on 127\.0\.0\.1:([0-9]+))");
  int port = 0;
  ASSERT_TRUE(child->waitFor(
      [&](const std::string& o, const std::string&) {
        std::smatch m;
        if (std::regex_search(o, m, serving)) port = std::stoi(m[1]);
        return port != 0;
      },
      20s))
      << child->out();
  ASSERT_TRUE(cycles(*child, 1)) << child->out();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<UniqueFd> idle;
  if (limit.rlim_cur < 1400) {
    const rlimit room{limit.rlim_max, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &room), 0);
  }
  // Each client waits for its handshake as long as the listener keeps taking them; once it stops
  // (ten in a row not taken), the rest are only started, since they would wait in vain.
  int not_taken_in_a_row = 0;
  for (int i = 0; i < 1100; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd) << i;
    ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);  // EINPROGRESS
    if (not_taken_in_a_row < 10) {
      pollfd p{fd.get(), POLLOUT, 0};
      not_taken_in_a_row = ::poll(&p, 1, 50) == 1 ? 0 : not_taken_in_a_row + 1;
    }
    idle.push_back(std::move(fd));
  }
  // A request may be out before its cycle's line: one cycle more than the requests awaited.
  const auto cycles_so_far = count(child->out(), "events received and forwarded to logger");
  const auto polls = api.requests("events").size();
  ASSERT_TRUE(cycles(*child, cycles_so_far + 11)) << child->out();
  EXPECT_GE(api.requests("events").size(), polls + 10);
  const std::string said = child->out() + child->err();
  EXPECT_EQ(count(said, "too many open files"), 0u) << said;
  EXPECT_EQ(count(said, "level=error"), 1u) << "only the first start's EOF\n" << said;
  EXPECT_TRUE(child->running());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

TEST_F(OperationsTest, NoListenerWithoutTheSetting) {
  writeConfig("");
  auto child = start({{"KESTRUNE_API_KEY", "k"}});
  ASSERT_TRUE(cycles(*child, 1)) << child->out();
  EXPECT_EQ(count(child->out(), "Serving metrics"), 0u);
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool bound() const { return bound_; }
  // Messages that arrive within the limit, until pred holds on all received so far.
  std::vector<std::string> receive(const std::function<bool(const std::vector<std::string>&)>& pred,
                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(messages_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0) messages_.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return messages_;
  }

 private:
  std::filesystem::path path_;
  UniqueFd fd_{-1};
  bool bound_ = false;
  std::vector<std::string> messages_;
};

std::size_t starting(const std::vector<std::string>& messages, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(), [&](const auto& m) { return m.starts_with(prefix); }));
}

TEST_F(OperationsTest, ReadyAfterConfigurationThenAPingAndAStatusEachCycle) {
  writeConfig("");
  api.queue("events", recentEvents(2));
  NotifySocket socket(out.path() / "notify");
  ASSERT_TRUE(socket.bound());
  auto child =
      start({{"KESTRUNE_API_KEY", "k"}, {"NOTIFY_SOCKET", (out.path() / "notify").string()}});
  ASSERT_TRUE(cycles(*child, 3)) << child->out();
  child->stop();
  const std::size_t done = count(child->out(), "events received and forwarded to logger");
  const auto messages =
      socket.receive([&](const auto& m) { return !m.empty() && m.back() == "STOPPING=1"; }, 5s);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "READY=1");
  EXPECT_EQ(messages.back(), "STOPPING=1") << "the stop is announced";
  const auto pings = starting(messages, "WATCHDOG=1");
  EXPECT_GE(pings, done);
  EXPECT_LE(pings, done + 1) << "one per cycle";
  EXPECT_EQ(starting(messages, "STATUS=Last poll "), pings);
  EXPECT_EQ(pings * 2 + 2, messages.size()) << "nothing else is sent";
  // The first poll forwarded the two events; the status after it says so.
  const auto first = std::find_if(messages.begin(), messages.end(),
                                  [](const auto& m) { return m.starts_with("STATUS="); });
  ASSERT_NE(first, messages.end());
  EXPECT_TRUE(std::regex_match(
      *first, std::regex(R"(STATUS=Last poll \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: 2 events )"
                         R"(forwarded, 2 since start)")))
      << *first;
}

TEST_F(OperationsTest, NoReadinessWhenConfigurationFails) {
  dir.write("kestrune.yaml", "api:\n  key_file: " + (dir.path() / "none").string() + "\n");
  NotifySocket socket(out.path() / "notify");
  ASSERT_TRUE(socket.bound());
  const auto run = testing::runProcess(
      KESTRUNE_BIN, {"run"},
      {.cwd = dir.path(),
       .env = {{"HOME", dir.path().string()}, {"NOTIFY_SOCKET", (out.path() / "notify").string()}}},
      10s);
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(socket.receive([](const auto& m) { return !m.empty(); }, 200ms).empty());
}

// A wait much longer than the watchdog interval: the service manager hears a ping at half the
// interval while the loop sleeps, and a stop in the middle of the wait is not delayed by it.
TEST_F(OperationsTest, PingsTheWatchdogThroughAWaitLongerThanItsInterval) {
  writeConfig("");
  NotifySocket socket(out.path() / "notify");
  ASSERT_TRUE(socket.bound());
  auto child = start({{"KESTRUNE_API_KEY", "k"},
                      {"KESTRUNE_SLEEP", "1h"},
                      {"WATCHDOG_USEC", "200000"},
                      {"NOTIFY_SOCKET", (out.path() / "notify").string()}});
  ASSERT_TRUE(cycles(*child, 1)) << child->out();
  const auto messages =
      socket.receive([](const auto& m) { return starting(m, "WATCHDOG=1") >= 6; }, 10s);
  EXPECT_GE(starting(messages, "WATCHDOG=1"), 6u) << "pings during the wait";
  EXPECT_EQ(count(child->out(), "events received and forwarded to logger"), 1u);
  EXPECT_EQ(child->stop(), 128 + SIGTERM);
}

}  // namespace
}  // namespace kestrune
