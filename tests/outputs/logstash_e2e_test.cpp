// The built binary with the Logstash output: start-up that cannot connect, and a run against the
// simulated console with a TCP line receiver.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "logstash_fixtures.hpp"
#include "support/loopback_port.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::LineReceiver;
using testing::Process;
using testing::TempDir;

TEST(LogstashE2E, NoReceiverAtStartUpEndsTheProcessWithAFatalLine) {
  const std::string port = std::to_string(testing::closedLoopbackPort());
  struct Case {
    std::string proto;
    std::string error;
  };
  const Case cases[] = {
      {"tcp", "dial tcp 127.0.0.1:" + port + ": connection refused"},
      {"sctp", "dial sctp: unknown network sctp"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("kestrune.yaml", "api:\n  key: k\nlogstash:\n  server: 127.0.0.1\n  port: " + port +
                                   "\n  proto: " + c.proto + "\n");
    const auto run = testing::runProcess(
        KESTRUNE_BIN, {"run"}, {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
    EXPECT_EQ(run.status, 1) << c.proto;
    const auto announced = run.out.find("level=info msg=\"Configuring Logstash hook\"\n");
    const auto fatal = run.out.find("level=fatal msg=\"" + c.error + "\"\n");
    EXPECT_NE(announced, std::string::npos) << run.out;
    EXPECT_NE(fatal, std::string::npos) << run.out;
    EXPECT_LT(announced, fatal);
  }
}

// The console links of the events in the event log's lines (standard error), in order.
std::vector<std::string> loggedEvents(const std::string& err) {
  static const std::regex id(R"re(id="([^"]*/events/view/[^"]+)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(err.begin(), err.end(), id), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

std::string member(const std::string& line, const std::string& key) {
  const std::regex re("\"" + key + R"(":("[^"]*"|[^,}]*))");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : std::string();
}

TEST(LogstashE2E, EveryForwardedEventArrivesOnce) {
  TempDir dir;
  testing::SimProcess sim{{"--rate", "4", "--seed", "5", "--api-key", "e2e-key"}};
  LineReceiver receiver(true);
  dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                 "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\n"
                                 "logstash:\n  server: 127.0.0.1\n  port: " +
                                 std::to_string(receiver.port()) + "\n");
  Process child(KESTRUNE_BIN, {"run"}, {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});

  // Events from a few cycles are in the event log; each must reach the receiver.
  ASSERT_TRUE(child.waitFor(
      [](const std::string&, const std::string& e) { return loggedEvents(e).size() >= 250; }, 20s))
      << child.out() << child.err();
  const auto logged = loggedEvents(child.err());
  // Hooks take a record before its line is written, and the queue keeps their order: the first
  // lines received are the events logged so far.
  receiver.waitForLines(logged.size(), 20s);
  child.stop();

  const auto all_logged = loggedEvents(child.err());
  const std::set<std::string> logged_set(all_logged.begin(), all_logged.end());
  const auto lines = receiver.lines();
  std::map<std::string, int> seen;
  for (const auto& line : lines) {
    const std::string id = member(line, "id");
    ASSERT_FALSE(id.empty()) << line;
    EXPECT_EQ(++seen[id], 1) << "received twice: " << line;
    EXPECT_TRUE(logged_set.contains(id.substr(1, id.size() - 2))) << "never logged: " << line;
    EXPECT_EQ(member(line, "@version"), "\"1\"") << line;
    EXPECT_EQ(member(line, "level"), "\"info\"") << line;
    EXPECT_EQ(member(line, "type"), "\"zazovaridivav\"") << line;
    EXPECT_NE(member(line, "message"), "") << line;
  }
  for (const auto& id : logged)
    EXPECT_EQ(seen["\"" + id + "\""], 1) << "logged but not received: " << id;
  EXPECT_EQ(child.out().find("Error during sending message to logstash"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
