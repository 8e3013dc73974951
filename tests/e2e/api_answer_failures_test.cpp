// Answers that are neither a JSON success nor a JSON error record, end to end: the built binary
// against the simulated console. Each is a failure on both logs, never a quiet "0 events".
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Process;

using testing::count;

// Runs the built binary against a simulated console and checks what it logs when an answer is not
// JSON. Each test points the client at a simulator URL through a written configuration, waits for
// text on its output, stops it and counts exact log lines. The fixture's directory and simulator
// outlive the child, which is local to each test.
class ApiAnswerFailuresTest : public ::testing::Test {
 protected:
  std::unique_ptr<Process> start(const std::string& apiUrl) {
    // The key equals the simulator's --api-key, and the 200ms sleep lets many cycles fit into a
    // 15s wait.
    dir.write("kestrune.yaml",
              "api:\n  url: " + apiUrl + "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\n");
    return std::make_unique<Process>(
        KESTRUNE_BIN, std::vector<std::string>{"run"},
        testing::ProcessOptions{.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
  }

  testing::TempDir dir;
  testing::SimProcess sim{{"--rate", "4", "--seed", "5", "--api-key", "e2e-key"}};
};

TEST_F(ApiAnswerFailuresTest, HtmlAnswersToTheEventListAreErrorsOnBothLogsAndEventsFlowOn) {
  auto child = start(sim.url("/apiv1/customer"));
  auto cyclesDone = [&](std::size_t n) {
    return child->waitFor(
        [n](const std::string& o, const std::string&) {
          return count(o, "events received and forwarded to logger") >= n;
        },
        15s);
  };
  // One whole cycle first, so the sign-in is over before the event list is made to fail.
  ASSERT_TRUE(cyclesDone(1)) << child->out();
  httplib::Client control("127.0.0.1", sim.port());
  for (const char* fault : {"html-404", "html-500"}) {
    auto r = control.Post("/_sim/fault?name=" + std::string(fault) + "&op=events&count=1");
    ASSERT_TRUE(r && r->status == 200) << fault;
  }
  ASSERT_TRUE(child->waitFor(
      [](const std::string& o, const std::string&) { return count(o, "status 500") > 0; }, 15s))
      << child->out();
  // Counted after the 500 shows up, so only an event line written later ends the wait: with 12 so
  // far, it takes a 13th.
  const std::size_t before = count(child->err(), "level=info");
  ASSERT_TRUE(
      child->waitFor([before](const std::string&,
                              const std::string& e) { return count(e, "level=info") > before; },
                     15s))
      << "events flow again after the failures\n"
      << child->err();
  child->stop();

  const std::string failed = R"(level=error msg="unexpected events answer: POST )" +
                             sim.url("/apiv1/customer/events") + " answered status ";
  for (const char* status : {"404", "500"}) {
    SCOPED_TRACE(status);
    // The backslashes are literal in this raw string, since the quotes sit inside the quoted msg
    // value; the last quote closes msg.
    const std::string line = failed + status + R"( with content type \"text/html\"")";
    // Each fault is armed with count=1, so a second line would mean one failure logged twice.
    EXPECT_EQ(count(child->out(), line), 1u) << child->out();
    EXPECT_EQ(count(child->err(), line), 1u) << child->err();
  }
}

TEST_F(ApiAnswerFailuresTest, AWrongApiUrlFailsTheSignInAndWaitsToRetry) {
  auto child = start(sim.url("/wrong/path"));
  ASSERT_TRUE(child->waitFor(
      [](const std::string& o, const std::string&) {
        return o.find("Waiting 30 seconds to try logging in again . . .") != std::string::npos;
      },
      15s))
      << child->out() << child->err();
  // Stopped during the 30-second wait, before a second sign-in could add another error line.
  child->stop();
  EXPECT_EQ(count(child->err(), R"(level=error msg="unexpected login answer: POST )" +
                                    sim.url("/wrong/path/login") + " answered status 404"),
            1u)
      << child->err();
  EXPECT_EQ(count(child->out(), "Requesting events"), 0u) << "no events before a sign-in";
}

}  // namespace
}  // namespace kestrune
