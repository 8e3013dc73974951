// The built binary forwarding the simulated console's events to a GELF receiver in the test.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "json/json_writer.hpp"
#include "outputs/gelf_receiver.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"
#include "util/host_name.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Process;

// Event ids in the order the text lines of the event log show them.
std::vector<std::string> loggedIds(const std::string& err) {
  // The group takes what follows /events/view/ up to the closing quote, so ids from the log can be
  // compared with those idOf finds in a message.
  static const std::regex id(R"re(id="[^"]*/events/view/([^"]+)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(err.begin(), err.end(), id), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// The quote before _id keeps the pattern from matching inside "_event_id". A message without a
// link gives an empty id, which the test then reports as not logged.
std::string idOf(const std::string& message) {
  static const std::regex id(R"re("_id":"[^"]*/events/view/([^"]+)")re");
  std::smatch m;
  return std::regex_search(message, m, id) ? m[1].str() : std::string();
}

using testing::count;

// The line of the polling loop's statement that logs an event.
unsigned pollerLogLine() {
  // The expected line number is read from the source, so edits to poller.cpp need no change here.
  // The first matching line counts; 0 means that the file could not be read or holds no such
  // statement.
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/src/run/poller.cpp");
  std::string line;
  for (unsigned n = 1; std::getline(in, line); ++n)
    if (line.find("EventLog().logLent(") != std::string::npos) return n;
  return 0;
}

class GelfRunTest : public ::testing::Test {
 protected:
  // Writes the configuration before the binary starts in that directory. HOME points there as
  // well, so a path relative to the home directory also ends up in the temporary one.
  std::unique_ptr<Process> start(const std::string& server, int port) {
    dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                   "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\n"
                                   "graylog:\n  server: " +
                                   server + "\n  port: " + std::to_string(port) + "\n");
    return std::make_unique<Process>(
        KESTRUNE_BIN, std::vector<std::string>{"run"},
        testing::ProcessOptions{.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
  }

  // Both outlive the child process, which each test holds in a local variable: the body's locals
  // are destroyed before the fixture's members.
  testing::TempDir dir;
  testing::SimProcess sim{{"--rate", "4", "--seed", "7", "--api-key", "e2e-key"}};
};

TEST_F(GelfRunTest, EveryForwardedEventArrivesOnceAsAGelfMessage) {
  testing::GelfReceiver receiver;
  auto child = start("127.0.0.1", receiver.port());
  ASSERT_TRUE(child->waitFor(
      [](const std::string& o, const std::string&) {
        return count(o, "events received and forwarded to logger") >= 3;
      },
      20s))
      << child->out() << child->err();
  // Taken while the child is still polling, so it is a lower bound: these events must all arrive,
  // while ones logged later may still be queued when the child is stopped.
  const std::size_t logged_so_far = loggedIds(child->err()).size();
  ASSERT_GT(logged_so_far, 0u);
  receiver.waitForMessages(logged_so_far, 15s);
  child->stop();

  // Read again after the stop, when the log can no longer grow, so that each message that arrived
  // can be looked up in it.
  const auto logged = loggedIds(child->err());
  const auto messages = receiver.messages();
  std::map<std::string, int> arrived;
  const std::string line = std::to_string(pollerLogLine());
  ASSERT_NE(line, "0");
  std::string host;
  // Gives the name with its quotes and JSON escapes, as it stands in the message.
  appendJsonString(host, hostName().value_or("localhost"));
  for (const auto& m : messages) {
    ++arrived[idOf(m)];
    EXPECT_TRUE(m.starts_with(R"({"version":"1.1","host":)" + host + R"(,"short_message":")")) << m;
    EXPECT_NE(
        m.find(R"(,"level":6,"facility":"","file":"src/run/poller.cpp","line":)" + line + ",\"_"),
        std::string::npos)
        << m;
    EXPECT_NE(m.find(R"("_vendor":"Quillon")"), std::string::npos) << m;
  }
  EXPECT_EQ(receiver.malformed(), 0u);
  // Every event the loop logged before the receiver caught up arrived once; later ones at most
  // once (the process was stopped with records still queued), and nothing arrived unlogged.
  const std::set<std::string> logged_set(logged.begin(), logged.end());
  // Ids must be unique in the log, otherwise counting one arrival per id would prove nothing.
  EXPECT_EQ(logged_set.size(), logged.size());
  for (std::size_t i = 0; i < logged.size(); ++i) {
    const int n = arrived.contains(logged[i]) ? arrived[logged[i]] : 0;
    if (i < logged_so_far) {
      EXPECT_EQ(n, 1) << logged[i];
    } else {
      EXPECT_LE(n, 1) << logged[i];
    }
  }
  for (const auto& [id, n] : arrived) EXPECT_TRUE(logged_set.contains(id)) << "not logged: " << id;
}

// The .invalid top-level domain is reserved and never resolves, so set-up fails on any machine
// with a working resolver.
TEST_F(GelfRunTest, UnresolvableServerIsLoggedOnceAndItsRecordsAreNotToldOneByOne) {
  auto child = start("gelf-test.invalid", 12201);
  ASSERT_TRUE(child->waitFor(
      [](const std::string& o, const std::string&) {
        return count(o, "events received and forwarded to logger") >= 2;
      },
      20s))
      << child->out() << child->err();
  // Events are still written to the event log although the output has no receiver.
  ASSERT_GT(loggedIds(child->err()).size(), 0u);
  child->stop();

  const std::string err = child->err();
  // With position 0, rfind only tests the start: the error must be the first thing on standard
  // error. The resolver's own words after the last colon differ between systems and are left open.
  EXPECT_EQ(err.rfind("level=error msg=\"Can't create Gelf logger\" error=\"dial udp "
                      "gelf-test.invalid:12201: lookup gelf-test.invalid: ",
                      0),
            0u)
      << err;
  EXPECT_EQ(count(err, "Can't create Gelf logger"), 1u);
  // Set-up said the receiver is away; the records failing meanwhile are counted, not told.
  EXPECT_EQ(count(child->out(), "Graylog"), 1u) << child->out();  // "Configuring Graylog hook"
  EXPECT_EQ(count(child->out(), "Output receiver down"), 0u);
  EXPECT_NE(child->out().find("msg=\"Configuring Graylog hook\""), std::string::npos);
}

}  // namespace
}  // namespace kestrune
