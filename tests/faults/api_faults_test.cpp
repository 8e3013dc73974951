// Answers of the customer API that go wrong: the run keeps going, logs each failure, and the
// position neither skips nor repeats events.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "run_fixture.hpp"

namespace kestrune::faults {
namespace {

// Events 250 ms apart, none missing, none twice.
void expectUnbroken(const std::vector<Forwarded>& events) {
  ASSERT_FALSE(events.empty());
  std::set<std::string> ids;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(ids.insert(events[i].id).second) << "forwarded twice: " << events[i].id;
    if (i) {
      EXPECT_EQ(events[i].millis - events[i - 1].millis, 250) << "at event " << i;
    }
  }
}

struct SimFault {
  const char* name;
  std::string query;  // the control request's query after name=
  std::size_t most_failures;
};

TEST(ApiFaults, EachFailedAnswerIsLoggedAndThePositionHoldsUntilTheNextGoodOne) {
  // Six faulty answers in a row outlast the three attempts a cycle makes for a 401.
  const std::vector<SimFault> cases = {
      {"401 storm", "error&op=events&count=6&status=401", 6},
      {"503 with an error record", "error&op=events&count=6&status=503", 6},
      {"500 with HTML", "html-500&op=events&count=6", 6},
      {"redirect", "redirect&op=events&count=6", 6},
      {"body not JSON", "bad-json&op=events&count=6", 6},
      {"text/plain answer", "not-json&op=events&count=6", 6},
      {"slow answer", "slow&op=events&count=1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture run({"--rate", "4", "--seed", "9", "--slow-ms", "1500"});
    run.configure("sleep: 100ms\nsubminutes: 1\n");
    auto child = run.start();
    ASSERT_TRUE(cycles(*child, 1, 15s)) << child->out();
    httplib::Client control("127.0.0.1", run.sim().port());
    auto r = control.Post("/_sim/fault?name=" + c.query);
    ASSERT_TRUE(r && r->status == 200);
    const auto before = count(child->out(), "events received and forwarded to logger");
    ASSERT_TRUE(cycles(*child, before + c.most_failures + 3, 30s)) << child->out();
    const int status = signalAndReap(*child, SIGTERM, 20s);
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(child->endingSignal(), SIGTERM) << "ended by the signal, not an exit";
    const auto failed = count(child->err(), "level=error");
    EXPECT_LE(failed, c.most_failures) << child->err().substr(0, 2000);
    std::cout << "[measure] " << c.name << ": " << failed << " cycles failed and logged\n";
    expectUnbroken(forwardedEvents(child->err()));
    const auto saved = run.state();
    ASSERT_FALSE(saved.error);
    EXPECT_EQ(millisOf(saved.state.LastTimestamp),
              forwardedEvents(child->err()).back().millis + 1000);
  }
}

// Answers that replace every events answer: 50 MB of garbage, and arrays nested past any sane
// depth. Every cycle fails cleanly and the position stays where the first cycle put it.
TEST(ApiFaults, HugeGarbageAndDeepNestingNeverMoveThePosition) {
  testing::TempDir files;
  std::string garbage(50u << 20, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& ch : garbage) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    ch = static_cast<char>(x);
  }
  garbage.replace(0, 10, "{\"events\":");
  std::string nested = std::string(200000, '[') + std::string(200000, ']');
  for (const auto& [name, body] : {std::pair{"garbage", &garbage}, std::pair{"nested", &nested}}) {
    SCOPED_TRACE(name);
    const auto path = files.write(name, *body);
    RunFixture run(std::vector<std::string>{"--answer-file", path.string()});
    run.configure("sleep: 100ms\nsubminutes: 1\n");
    auto child = run.start();
    ASSERT_TRUE(cycles(*child, 3, 60s)) << child->out();
    const auto first = run.state();
    ASSERT_TRUE(cycles(*child, 5, 60s)) << child->out();
    std::cout << "[measure] " << name << ": peak resident " << peakResidentKb(child->pid())
              << " kB\n";
    const int status = signalAndReap(*child, SIGTERM, 20s);
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(child->endingSignal(), SIGTERM) << "ended by the signal, not an exit";
    EXPECT_GE(count(child->err(), "level=error"), 5u);
    EXPECT_EQ(count(child->err(), "events/view/"), 0u);
    ASSERT_FALSE(first.error);
    EXPECT_EQ(run.state().state.LastTimestamp, first.state.LastTimestamp);
  }
}

}  // namespace
}  // namespace kestrune::faults
