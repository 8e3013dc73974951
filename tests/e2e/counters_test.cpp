// The counters on /metrics as an operator reads them: the API counters against the simulator's
// own request counts, and every configured output's series, from the start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <regex>

#include "support/loopback_port.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"
#include "support/wait_until.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The value of an unlabelled JSON number member or a Prometheus sample; -1 when absent.
long long numberAfter(const std::string& text, const std::string& name) {
  const auto at = text.find(name);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + name.size()));
}

struct Counts {
  long long calls[3];
  long long failures[3];
  bool operator==(const Counts&) const = default;
};

constexpr const char* kOperations[] = {"login", "refresh", "events"};

Counts fromMetrics(const std::string& text) {
  Counts c{};
  for (int i = 0; i < 3; ++i) {
    const std::string label = std::string("{operation=\"") + kOperations[i] + "\"} ";
    c.calls[i] = numberAfter(text, "kestrune_api_calls_total" + label);
    c.failures[i] = numberAfter(text, "kestrune_api_call_failures_total" + label);
  }
  return c;
}

Counts fromSimulator(const std::string& json) {
  constexpr const char* kRequests[] = {"logins", "refreshes", "events_requests"};
  Counts c{};
  for (int i = 0; i < 3; ++i) {
    c.calls[i] = numberAfter(json, std::string("\"") + kRequests[i] + "\":");
    c.failures[i] = numberAfter(json, std::string("\"") + kRequests[i] + "_refused\":");
  }
  return c;
}

std::string show(const Counts& c) {
  std::string s;
  for (int i = 0; i < 3; ++i) {
    s += std::string(kOperations[i]) + " " + std::to_string(c.calls[i]) + "/" +
         std::to_string(c.failures[i]) + "  ";
  }
  return s;
}

// The port /metrics is served on, once the child has said it; 0 when it has not within the limit.
int metricsPort(testing::Process& child, const std::function<bool(const std::string&)>& also) {
  const std::regex serving(R"(Serving metrics on 127\.0\.0\.1:([0-9]+))");
  int port = 0;
  const bool said = child.waitFor(
      [&](const std::string& o, const std::string&) {
        std::smatch m;
        if (std::regex_search(o, m, serving)) port = std::stoi(m[1]);
        return port != 0 && also(o);
      },
      60s);
  return said ? port : 0;
}

// Tokens that expire within a cycle: every event list meets a 401 and a refresh, every few cycles
// the refresh meets a 401 and a sign-in. Each request the client makes is counted once, by outcome.
TEST(ApiCounters, EqualTheSimulatorsOwnCountsWithShortLivedTokens) {
  testing::SimProcess sim({"--access-ttl", "1", "--refresh-ttl", "3"});
  testing::TempDir dir;
  dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                 "\nsleep: 1200ms\nmetrics:\n  listen: 127.0.0.1:0\n");
  testing::Process child(
      KESTRUNE_BIN, {"run"},
      {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}, {"KESTRUNE_API_KEY", "k"}}});
  const int port = metricsPort(child, [](const std::string& o) {
    return testing::count(o, "events received and forwarded to logger") >= 6;
  });
  ASSERT_NE(port, 0) << child.out();
  httplib::Client metrics("127.0.0.1", port);
  httplib::Client simulator("127.0.0.1", sim.port());
  // A request may be in flight when one side is read: read again until both sides agree.
  Counts ours{}, theirs{};
  const bool agree = testing::waitUntil(
      [&] {
        auto scrape = metrics.Get("/metrics");
        auto stats = simulator.Get("/_sim/stats");
        if (!scrape || !stats) return false;
        ours = fromMetrics(scrape->body);
        theirs = fromSimulator(stats->body);
        return ours == theirs;
      },
      20s);
  EXPECT_TRUE(agree) << "kestrune: " << show(ours) << "\nconsole-sim: " << show(theirs);
  // The run met what it was meant to: refreshes after expired access tokens, sign-ins after
  // expired refresh tokens, event lists answered 401.
  EXPECT_GE(theirs.calls[0], 2) << show(theirs);
  EXPECT_GE(theirs.calls[1], 2) << show(theirs);
  EXPECT_GE(theirs.failures[1], 1) << show(theirs);
  EXPECT_GE(theirs.failures[2], 2) << show(theirs);
  EXPECT_EQ(child.stop(), 128 + SIGTERM);
}

// A syslog output whose collector refuses the connection at start is never attached; its series
// are on /metrics anyway, at zero, next to those of the outputs that work.
TEST(OutputCounters, EveryConfiguredOutputHasItsSeriesFromTheStart) {
  testing::SimProcess sim;
  testing::TempDir dir;
  const int closed_port = testing::closedLoopbackPort();
  dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                 "\nsleep: 200ms\nmetrics:\n  listen: 127.0.0.1:0\n"
                                 "syslog:\n  server: 127.0.0.1\n  proto: tcp\n  port: " +
                                 std::to_string(closed_port) + "\n");
  testing::Process child(
      KESTRUNE_BIN, {"run"},
      {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}, {"KESTRUNE_API_KEY", "k"}}});
  const int port = metricsPort(child, [](const std::string& o) {
    return o.find("Unable to connect to syslog daemon") != std::string::npos;
  });
  ASSERT_NE(port, 0) << child.out();
  httplib::Client metrics("127.0.0.1", port);
  auto scrape = metrics.Get("/metrics");
  ASSERT_TRUE(scrape);
  for (const char* series : {"sent", "failed", "dropped"}) {
    EXPECT_EQ(numberAfter(scrape->body, std::string("kestrune_output_records_") + series +
                                            "_total{output=\"syslog\"} "),
              0)
        << scrape->body;
  }
  EXPECT_EQ(child.stop(), 128 + SIGTERM);
}

// A metrics port another process holds: the error says so and the service runs on without it.
TEST(OutputCounters, AMetricsPortInUseIsToldWithItsReason) {
  testing::SimProcess sim;  // holds its port
  testing::TempDir dir;
  const std::string listen = "127.0.0.1:" + std::to_string(sim.port());
  dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                 "\nsleep: 200ms\nmetrics:\n  listen: " + listen + "\n");
  testing::Process child(
      KESTRUNE_BIN, {"run"},
      {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}, {"KESTRUNE_API_KEY", "k"}}});
  const std::string said = "cannot listen for metrics on " + listen +
                           ": address already in use (another process listens there: choose "
                           "another port)";
  EXPECT_TRUE(child.waitFor(
      [&](const std::string& o, const std::string&) {
        return o.find(said) != std::string::npos &&
               testing::count(o, "events received and forwarded to logger") >= 1;
      },
      30s))
      << child.out();
  EXPECT_EQ(child.stop(), 128 + SIGTERM);
}

}  // namespace
}  // namespace kestrune
