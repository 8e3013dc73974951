// Delivery at least once: with a receiver away, the position is held at the first event not
// delivered and asked for again, so every event id reaches the receiver once it is back.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "run_fixture.hpp"
#include "support/wait_until.hpp"
#include "support/line_receiver.hpp"
#include "support/text_count.hpp"

namespace kestrune::faults {
namespace {

using namespace std::chrono_literals;
using testing::count;

// The ids of the events the receiver got, one event a line.
std::vector<std::string> receivedIds(const testing::LineReceiver& receiver) {
  std::vector<std::string> ids;
  for (const auto& line : receiver.lines()) {
    auto found = eventIds(line);
    if (!found.empty()) ids.push_back(found.front());
  }
  return ids;
}

// The receiver goes away for a while and comes back; `output` configures the output to it.
void receiverAwayUnderAtLeastOnce(const std::string& name,
                                  const std::function<std::string(int port)>& output) {
  testing::LineReceiver receiver(true);
  RunFixture run({"--rate", "50", "--seed", "11"});
  run.configure("sleep: 100ms\ndelivery: at-least-once\n" + output(receiver.port()));
  auto child = run.start();
  ASSERT_TRUE(cycles(*child, 3, 30s)) << child->out();
  ASSERT_TRUE(receiver.waitForLines(20, 30s).size() >= 20) << child->out();

  receiver.shutDown();
  ASSERT_TRUE(waitForOut(
      *child, [](const std::string& o) { return count(o, "Delivery held") == 1; }, 60s))
      << child->out();
  const std::size_t held_at = cycleCount(child->out());
  ASSERT_TRUE(cycles(*child, held_at + 2, 60s)) << "the loop asks again while held";

  ASSERT_TRUE(receiver.listenAgain());
  ASSERT_TRUE(waitForOut(
      *child, [](const std::string& o) { return count(o, "Delivery resumed") == 1; }, 120s))
      << child->out();
  ASSERT_TRUE(cycles(*child, cycleCount(child->out()) + 3, 30s));

  EXPECT_EQ(signalAndReap(*child, SIGTERM, 20s), 128 + SIGTERM);
  const auto logged = eventIds(child->err());
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        const Delivery d = tally(logged, receivedIds(receiver));
        return d.lost == 0;
      },
      20s));
  const Delivery d = tally(logged, receivedIds(receiver));
  EXPECT_EQ(d.lost, 0u) << "every event id arrives";
  EXPECT_EQ(d.unknown, 0u);
  EXPECT_EQ(count(child->out(), "Delivery held"), 1u) << child->out();
  std::cout << "[measure] " << name << " away under at-least-once: " << d.logged << " events, "
            << d.lost << " lost, " << d.duplicated << " duplicated\n";
}

TEST(DeliveryFaults, AtLeastOnceALogstashAwayLosesNoEventAndTheHoldIsToldOnce) {
  receiverAwayUnderAtLeastOnce("logstash", [](int port) {
    return "logstash:\n  server: 127.0.0.1\n  port: " + std::to_string(port) + "\n";
  });
}

// Syslog over TCP holds its records for a batched write: a batch the server never took holds the
// position like any other failure.
TEST(DeliveryFaults, AtLeastOnceASyslogTcpServerAwayLosesNoEventAndTheHoldIsToldOnce) {
  receiverAwayUnderAtLeastOnce("syslog tcp", [](int port) {
    return "syslog:\n  server: 127.0.0.1\n  port: " + std::to_string(port) +
           "\n  proto: tcp\n";
  });
}

}  // namespace
}  // namespace kestrune::faults
