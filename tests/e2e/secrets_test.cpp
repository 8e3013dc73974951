// Secrets never leave the process except towards the peer they are for: with a distinctive API
// key, tokens, collector token and webhook address, none of them appears in either log or in an
// error report, over the failures a run can meet.
#include <gtest/gtest.h>
#include <httplib.h>

#include "state/state.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_port.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "KEY-5ecret-c0ffee-91";
constexpr const char* kHecToken = "HEC-5ecret-7e57-22";
constexpr const char* kHookPath = "/services/T0/B0/HOOK5ecretXYZ";

using testing::count;

TEST(Secrets, NoneAppearsInLogsOrReportsAcrossFailures) {
  testing::SimProcess sim({"--rate", "4", "--api-key", kKey, "--access-ttl", "2"});
  testing::FakeHttpServer sentry;
  testing::TempDir dir;
  const int closed = testing::closedLoopbackPort();
  const std::string hook = "http://127.0.0.1:" + std::to_string(closed) + kHookPath;
  auto config = [&](const std::string& key) {
    dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") + "\n  key: " + key +
                                   "\nsleep: 100ms\nsubminutes: 1\nsyslog:\n  format: cef\n"
                                   "splunk:\n  url: https://127.0.0.1:" +
                                   std::to_string(closed) + "/services/collector\n  token: " +
                                   kHecToken + "\nslack:\n  webhook: " + hook + "\n");
  };
  const testing::ProcessOptions options{
      .cwd = dir.path(),
      .env = {{"HOME", dir.path().string()},
              {"SENTRY_DSN", "http://pubkey@127.0.0.1:" + std::to_string(sentry.port()) + "/7"}}};
  std::string written;  // everything both logs wrote, over every run

  // A key the console refuses: the sign-in fails and waits; the stop ends the wait at once.
  config(std::string(kKey) + "-wrong");
  {
    testing::Process child(KESTRUNE_BIN, {"run"}, options);
    ASSERT_TRUE(child.waitFor(
        [](const std::string& o, const std::string&) {
          return o.find("Waiting 30 seconds") != std::string::npos;
        },
        20s))
        << child.out() << child.err();
    const auto signalled = std::chrono::steady_clock::now();
    child.stop(SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s) << "the wait was cut short";
    written += child.out() + child.err();
  }

  // The right key; tokens expire every two seconds, and the events answer fails in ways that
  // each end up in an error text. Splunk and Slack are unreachable throughout.
  config(kKey);
  {
    testing::Process child(KESTRUNE_BIN, {"run"}, options);
    auto cycles = [&child](std::size_t n) {
      return child.waitFor(
          [n](const std::string& o, const std::string&) {
            return count(o, "events received and forwarded to logger") >= n;
          },
          30s);
    };
    ASSERT_TRUE(cycles(1)) << child.out() << child.err();
    httplib::Client control("127.0.0.1", sim.port());
    for (const char* fault : {"error&op=events&count=3&status=401", "html-500&op=events&count=1",
                              "redirect&op=events&count=1", "bad-json&op=events&count=1",
                              "error&op=refresh&count=2&status=500"}) {
      ASSERT_TRUE(control.Post(std::string("/_sim/fault?name=") + fault));
    }
    ASSERT_TRUE(cycles(12)) << child.out();
    child.stop(SIGTERM);
    written += child.out() + child.err();
  }

  const auto state = ReadState(dir.path() / "kestrune.state");
  ASSERT_FALSE(state.error);
  ASSERT_FALSE(state.state.Tokens.AccessToken.empty());
  std::string reports;
  for (const auto& r : sentry.requests()) reports += r.path + "\n" + r.body + "\n";
  EXPECT_GE(sentry.requests().size(), 1u) << "the failures were reported";
  for (const std::string& secret :
       {std::string(kKey), std::string(kHecToken), std::string("HOOK5ecretXYZ"),
        state.state.Tokens.AccessToken, state.state.Tokens.RefreshToken}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in the logs";
    EXPECT_EQ(reports.find(secret), std::string::npos) << secret << " in a report";
  }
}

}  // namespace
}  // namespace kestrune
