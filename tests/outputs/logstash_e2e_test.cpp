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

// A transport that does not exist ends the start; a receiver that is only away is told and
// the run goes on, connecting later.
TEST(LogstashE2E, BadSettingsEndTheStartAndAnAbsentReceiverIsTold) {
  const std::string port = std::to_string(testing::closedLoopbackPort());
  TempDir dir;
  dir.write("kestrune.yaml", "api:\n  key: k\nlogstash:\n  server: 127.0.0.1\n  port: " + port +
                                 "\n  proto: sctp\n");
  const auto bad = testing::runProcess(KESTRUNE_BIN, {"run"},
                                       {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
  // A transport no output knows is refused with the settings, before any output is set up.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out.find("Configuring Logstash hook"), std::string::npos) << bad.out;
  EXPECT_NE(bad.err.find("logstash.proto: \"sctp\" in " + (dir.path() / "kestrune.yaml").string() +
                         " line 6 is not one of tcp, udp, tcp4, tcp6, udp4, udp6"),
            std::string::npos)
      << bad.err;

  dir.write("kestrune.yaml",
            "api:\n  key: k\nlogstash:\n  server: 127.0.0.1\n  port: " + port + "\n  proto: tcp\n");
  Process child(KESTRUNE_BIN, {"run"},
                testing::ProcessOptions{.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
  const std::string told =
      "level=error msg=\"Unable to connect to logstash\" address=\"tcp 127.0.0.1:" + port +
      "\" error=\"dial tcp 127.0.0.1:" + port + ": connection refused\"";
  EXPECT_TRUE(child.waitFor(
      [&](const std::string& o, const std::string&) {
        return o.find(told) != std::string::npos &&
               o.find("Starting Quillon kestrune") != std::string::npos;
      },
      20s))
      << child.out();
  child.stop();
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
