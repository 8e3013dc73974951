// Outputs that stop answering: the loop keeps its pace, and a stop waits for them no longer than
// its limit.
#include <gtest/gtest.h>

#include "run_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace kestrune::faults {
namespace {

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
