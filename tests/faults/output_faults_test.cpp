// Outputs that stop answering or go away for a while: the loop keeps its pace, every record is
// either delivered once or reported, and a stop waits for them no longer than its limit.
#include <gtest/gtest.h>

#include "run_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/line_receiver.hpp"

namespace kestrune::faults {
namespace {

using Clock = std::chrono::steady_clock;

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits until the receiver holds more than n lines; false after the limit.
bool moreLines(testing::LineReceiver& receiver, std::size_t n, std::chrono::milliseconds limit) {
  return receiver.waitForLines(n + 1, limit).size() > n;
}

constexpr std::string_view kHookFailed = "Failed to fire hook: ";

// Syslog over TCP sends on the loop's own task: while the server is away each record makes one
// connection attempt, is refused and reported; once it is back the next record opens a new
// connection, and from then on every record arrives once.
TEST(OutputFaults, SyslogTcpServerRestartedMidRunGetsEveryRecordAfterItsReturnOnce) {
  testing::LineReceiver receiver(true);
  RunFixture run({"--rate", "10", "--seed", "6"});
  run.configure("sleep: 100ms\nsyslog:\n  server: 127.0.0.1\n  port: " +
                std::to_string(receiver.port()) + "\n  proto: tcp\n");
  auto child = run.start();
  ASSERT_TRUE(cycles(*child, 3, 30s)) << child->out();
  ASSERT_TRUE(moreLines(receiver, 4, 30s)) << child->err().substr(0, 2000);

  receiver.shutDown();
  const auto went_down = Clock::now();
  const std::size_t cycles_before = cycleCount(child->out());
  ASSERT_TRUE(child->waitFor(
      [&](const std::string& o, const std::string& e) {
        return count(e, kHookFailed) >= 10 && cycleCount(o) >= cycles_before + 10;
      },
      60s))
      << child->out() << child->err().substr(0, 2000);
  const auto down_ms = millisSince(went_down);
  const std::size_t cycles_down = cycleCount(child->out()) - cycles_before;

  const std::size_t before_restart = receiver.lineCount();
  ASSERT_TRUE(receiver.listenAgain());
  const auto restarted = Clock::now();
  ASSERT_TRUE(moreLines(receiver, before_restart, 30s)) << "nothing arrived after the restart";
  const auto recovery_ms = millisSince(restarted);
  const std::size_t cycles_after = cycleCount(child->out());
  ASSERT_TRUE(cycles(*child, cycles_after + 10, 30s)) << child->out();
  const long peak_kb = peakResidentKb(child->pid());

  EXPECT_EQ(signalAndReap(*child, SIGTERM, 20s), 128 + SIGTERM);
  const std::string err = child->err();
  const auto logged = eventIds(err);
  const std::size_t failures = count(err, kHookFailed);
  receiver.waitForLines(logged.size() - failures, 10s);
  std::vector<std::string> received;
  for (const auto& line : receiver.lines()) {
    auto ids = eventIds(line);
    ASSERT_EQ(ids.size(), 1u) << line;
    received.push_back(ids.front());
  }
  const Delivery d = tally(logged, received);

  // Each refused record is reported once, with the reason, and no other way.
  const std::string refused = std::string(kHookFailed) +
                              "dial tcp 127.0.0.1:" + std::to_string(receiver.port()) +
                              ": connection refused";
  EXPECT_EQ(count(err, refused), failures) << err.substr(0, 3000);
  EXPECT_EQ(d.lost, failures) << "every event lost was reported, and only those";
  EXPECT_EQ(d.lost_stretches, 1u) << "lost only while the server was away";
  EXPECT_EQ(d.duplicated, 0u);
  EXPECT_EQ(d.unknown, 0u);
  EXPECT_TRUE(d.last_arrived);
  std::cout << "[measure] syslog tcp server away " << down_ms << " ms: " << cycles_down
            << " cycles went on, " << d.lost << " of " << d.logged
            << " records lost (each reported), " << d.duplicated << " duplicated, first record "
            << recovery_ms << " ms after the restart, peak resident " << peak_kb << " kB\n";
}

TEST(OutputFaults, ASlackWebhookThatNeverAnswersHoldsNeitherTheLoopNorTheStop) {
  RunFixture run({"--rate", "20", "--seed", "4"});
  testing::FakeHttpServer slack;
  slack.hold();
  run.configure("sleep: 100ms\nsubminutes: 1\nslack:\n  webhook: " + slack.url("/hook") + "\n");
  auto child = run.start();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(cycles(*child, 10, 30s)) << child->out();
  const auto ten_cycles = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(slack.waitForRequests(1, 10s)) << "the posts reached the webhook, and hang there";
  const long peak_kb = peakResidentKb(child->pid());

  const auto signalled = std::chrono::steady_clock::now();
  const int status = signalAndReap(*child, SIGTERM, 20s);
  const auto stop_time = std::chrono::steady_clock::now() - signalled;
  slack.release();
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_EQ(child->endingSignal(), SIGTERM) << "ended by the signal, not an exit";
  EXPECT_LT(stop_time, 8s) << "the stop gives the senders five seconds, not the posts' time-out";
  EXPECT_EQ(count(child->out(), "Stopped before every output had sent what it held"), 1u)
      << child->out();
  const auto saved = run.state();
  ASSERT_FALSE(saved.error);
  std::cout << "[measure] Slack webhook hung: 10 cycles in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ten_cycles).count()
            << " ms, stop in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stop_time).count()
            << " ms, peak resident " << peak_kb << " kB\n";
}

}  // namespace
}  // namespace kestrune::faults
