// Outputs that stop answering or go away for a while: the loop keeps its pace, every record is
// either delivered once or reported, and a stop waits for them no longer than its limit.
#include <gtest/gtest.h>

#include <charconv>
#include <optional>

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

// Many events against a webhook that never answers fill the Slack queue, and the loop waits for a
// free slot; that wait is told once at warning and watches the stop, so the first SIGTERM ends
// the run within the drain limit.
TEST(OutputFaults, AFullSlackQueueYieldsToTheFirstSigterm) {
  RunFixture run({"--rate", "200", "--seed", "4"});
  testing::FakeHttpServer slack;
  slack.hold();
  run.configure("sleep: 100ms\nsubminutes: 1\nslack:\n  webhook: " + slack.url("/hook") + "\n");
  auto child = run.start();
  constexpr std::string_view kWaiting = "Slack queue full, waiting for a free slot";
  ASSERT_TRUE(child->waitFor(
      [&](const std::string& o, const std::string&) { return count(o, kWaiting) >= 1; }, 60s))
      << child->out();

  const auto signalled = Clock::now();
  const int status = signalAndReap(*child, SIGTERM, 10s);
  const auto stop_ms = millisSince(signalled);
  slack.release();
  EXPECT_EQ(status, 128 + SIGTERM) << "the first SIGTERM ends the run within the drain limit";
  EXPECT_EQ(child->endingSignal(), SIGTERM);
  EXPECT_EQ(count(child->out(), kWaiting), 1u) << "said once for the run of waits";
  EXPECT_EQ(count(child->out(), "Stopped before every output had sent what it held"), 1u);
  ASSERT_FALSE(run.state().error);
  std::cout << "[measure] Slack queue full on a hung webhook: stop in " << stop_ms << " ms\n";
}

constexpr std::string_view kQueueFull = "Logstash queue full: dropping records";

// The sum of a numeric field over every line that carries it ("records_failed_while_down=12").
std::size_t sumOfField(const std::string& out, std::string_view field) {
  const std::string key = " " + std::string(field) + "=";
  std::size_t sum = 0;
  for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    at += key.size();
    std::size_t n = 0;
    if (std::from_chars(out.data() + at, out.data() + out.size(), n).ec == std::errc()) sum += n;
  }
  return sum;
}

// The records runs of drops cost, as the application log tells them when a record finds room.
std::size_t toldDropped(const std::string& out) {
  static constexpr std::string_view kTold = "Logstash queue full: ";
  std::size_t sum = 0;
  for (auto at = out.find(kTold); at != std::string::npos; at = out.find(kTold, at)) {
    at += kTold.size();
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(out.data() + at, out.data() + out.size(), n);
    const std::string_view rest(end, static_cast<std::size_t>(out.data() + out.size() - end));
    if (ec == std::errc() && rest.starts_with(" records dropped")) sum += n;
  }
  return sum;
}

// A run sending to Logstash over TCP at `rate` events a second.
struct LogstashRun {
  explicit LogstashRun(const std::string& rate) : run({"--rate", rate, "--seed", "8"}) {
    run.configure("sleep: 100ms\nlogstash:\n  server: 127.0.0.1\n  port: " +
                  std::to_string(receiver.port()) + "\n");
    child = run.start();
  }

  // Records the run said it lost: failed while the receiver was away (told with its return), or
  // dropped from the full queue.
  std::size_t told() const {
    const std::string out = child->out();
    return sumOfField(out, "records_failed_while_down") + toldDropped(out);
  }

  // Stops the run and reads back how its events fared at the receiver; each line received must
  // carry one event.
  Delivery finish() {
    EXPECT_EQ(signalAndReap(*child, SIGTERM, 20s), 128 + SIGTERM);
    const auto logged = eventIds(child->err());
    receiver.waitForLines(logged.size() - std::min(told(), logged.size()), 10s);
    std::vector<std::string> received;
    for (const auto& line : receiver.lines()) {
      auto ids = eventIds(line);
      EXPECT_EQ(ids.size(), 1u) << line;
      if (!ids.empty()) received.push_back(ids.front());
    }
    return tally(logged, received);
  }

  // Milliseconds per cycle since the count and time given.
  double pace(std::size_t cycles_then, Clock::time_point then) const {
    const auto n = cycleCount(child->out()) - cycles_then;
    return n ? static_cast<double>(millisSince(then)) / static_cast<double>(n) : 0.0;
  }

  testing::LineReceiver receiver{true};
  RunFixture run;
  std::unique_ptr<testing::Process> child;
};

// A Logstash away for a few seconds at 200 events a second: the outage is told once when it
// begins and once when it ends, with how many records failed meanwhile; those are the only ones
// lost, nothing is sent twice, and the loop keeps its pace.
TEST(OutputFaults, LogstashAwayBrieflyIsToldOnceAndLosesOnlyWhatItCounts) {
  LogstashRun r("200");
  ASSERT_TRUE(cycles(*r.child, 3, 30s)) << r.child->out();
  ASSERT_TRUE(moreLines(r.receiver, 100, 30s));
  const auto up = Clock::now();
  const std::size_t up_cycles = cycleCount(r.child->out());
  ASSERT_TRUE(cycles(*r.child, up_cycles + 5, 30s));
  const double up_pace = r.pace(up_cycles, up);

  r.receiver.shutDown();
  const auto went_down = Clock::now();
  const std::size_t down_cycles = cycleCount(r.child->out());
  const std::size_t down_events = count(r.child->err(), "/events/view/");
  ASSERT_TRUE(r.child->waitFor(
      [&](const std::string& o, const std::string& e) {
        return count(o, "Output receiver down") == 1 && cycleCount(o) >= down_cycles + 5 &&
               count(e, "/events/view/") >= down_events + 400;
      },
      30s))
      << r.child->out();
  const double down_pace = r.pace(down_cycles, went_down);
  const std::size_t before_restart = r.receiver.lineCount();
  ASSERT_TRUE(r.receiver.listenAgain());
  const auto restarted = Clock::now();
  ASSERT_TRUE(moreLines(r.receiver, before_restart, 30s)) << "nothing arrived after the restart";
  const auto recovery_ms = millisSince(restarted);
  const auto down_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(restarted - went_down).count();
  ASSERT_TRUE(waitForOut(
      *r.child, [](const std::string& o) { return count(o, "Output receiver back") == 1; }, 60s))
      << r.child->out();
  ASSERT_TRUE(cycles(*r.child, cycleCount(r.child->out()) + 5, 30s));
  const long peak_kb = peakResidentKb(r.child->pid());

  const Delivery d = r.finish();
  const std::string out = r.child->out();
  EXPECT_EQ(count(out, "Output receiver down"), 1u) << out;
  EXPECT_EQ(count(out, kQueueFull), 0u) << out;
  EXPECT_EQ(count(out, "logstash"), count(out, "output=logstash")) << "only the two lines: " << out;
  EXPECT_EQ(d.lost, sumOfField(out, "records_failed_while_down"));
  EXPECT_EQ(d.duplicated, 0u);
  EXPECT_EQ(d.unknown, 0u);
  EXPECT_TRUE(d.last_arrived);
  std::cout << "[measure] logstash away " << down_ms << " ms at 200 events/s: " << d.lost << " of "
            << d.logged << " records lost (counted in the back line), " << d.duplicated
            << " duplicated, first record " << recovery_ms << " ms after the restart, " << up_pace
            << " ms a cycle up, " << down_pace << " ms away, peak resident " << peak_kb << " kB\n";
}

// Away at 1000 events a second: the records fail at once while it is away (counted with its
// return), any run of queue drops is told with its count; every record lost was told.
TEST(OutputFaults, LogstashAwayAtAHighRateTellsEveryRecordItLoses) {
  LogstashRun r("1000");
  ASSERT_TRUE(cycles(*r.child, 3, 30s)) << r.child->out();
  ASSERT_TRUE(moreLines(r.receiver, 500, 30s));
  const auto up = Clock::now();
  const std::size_t up_cycles = cycleCount(r.child->out());
  ASSERT_TRUE(cycles(*r.child, up_cycles + 5, 30s));
  const double up_pace = r.pace(up_cycles, up);
  const long peak_before_kb = peakResidentKb(r.child->pid());

  r.receiver.shutDown();
  const auto went_down = Clock::now();
  const std::size_t down_cycles = cycleCount(r.child->out());
  ASSERT_TRUE(waitForOut(
      *r.child,
      [](const std::string& o) {
        return count(o, "Output receiver down") == 1;
      },
      120s))
      << r.child->out();
  const double down_pace = r.pace(down_cycles, went_down);
  const std::size_t before_restart = r.receiver.lineCount();
  ASSERT_TRUE(r.receiver.listenAgain());
  const auto restarted = Clock::now();
  const auto down_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(restarted - went_down).count();
  ASSERT_TRUE(moreLines(r.receiver, before_restart, 30s)) << "nothing arrived after the restart";
  const auto recovery_ms = millisSince(restarted);
  // While the receiver is away its records fail at once; its return is told with how many did,
  // and every run of queue drops (if any) is told once the two messages pair up.
  ASSERT_TRUE(waitForOut(
      *r.child,
      [](const std::string& o) {
        return count(o, "Output receiver back") == 1 &&
               count(o, kQueueFull) == count(o, " records dropped");
      },
      60s))
      << r.child->out();
  ASSERT_TRUE(cycles(*r.child, cycleCount(r.child->out()) + 5, 30s));
  const long peak_kb = peakResidentKb(r.child->pid());

  const Delivery d = r.finish();
  const std::string out = r.child->out();
  const std::size_t dropped = toldDropped(out);
  const std::size_t failed_while_down = sumOfField(out, "records_failed_while_down");
  EXPECT_EQ(count(out, kQueueFull), count(out, " records dropped")) << out;
  EXPECT_EQ(d.lost, dropped + failed_while_down) << "every record lost was told";
  EXPECT_EQ(d.duplicated, 0u);
  EXPECT_EQ(d.unknown, 0u);
  EXPECT_TRUE(d.last_arrived);
  std::cout << "[measure] logstash away " << down_ms << " ms at 1000 events/s: " << d.lost << " of "
            << d.logged << " records lost (" << failed_while_down
            << " while it was away, " << dropped
            << " dropped from the full queue, all told), " << d.duplicated
            << " duplicated, first record " << recovery_ms << " ms after the restart, " << up_pace
            << " ms a cycle up, " << down_pace << " ms away, peak resident " << peak_before_kb
            << " kB before, " << peak_kb << " kB after\n";
}

// Splunk posts from a sender thread of its own: a collector that holds its answers holds only
// Splunk's requests (one at a time), while the loop keeps its pace and writes its records, and a
// SIGTERM ends the run within the stop's drain limit instead of the request's time limit.
TEST(OutputFaults, AHungSplunkCollectorHoldsNeitherTheLoopNorTheStop) {
  testing::FakeHttpServer collector;
  RunFixture run({"--rate", "2", "--seed", "5"});
  run.configure("sleep: 100ms\nsplunk:\n  url: " + collector.url("/services/collector/event") +
                "\n  token: fault-token\n");
  auto child = run.start();
  ASSERT_TRUE(collector.waitForRequests(1, 30s)) << child->out();
  const auto up_then = Clock::now();
  const std::size_t up_cycles = cycleCount(child->out());
  ASSERT_TRUE(cycles(*child, up_cycles + 10, 30s));
  const double up_pace = static_cast<double>(millisSince(up_then)) / 10.0;

  collector.hold();
  const std::size_t answered = collector.requests().size();
  ASSERT_TRUE(collector.waitForRequests(answered + 1, 30s)) << "a request is held";
  const auto held_then = Clock::now();
  const std::size_t logged_then = count(child->err(), "/events/view/");
  const std::size_t held_cycles = cycleCount(child->out());
  ASSERT_TRUE(cycles(*child, held_cycles + 10, 30s)) << "the loop goes on";
  const double held_pace = static_cast<double>(millisSince(held_then)) / 10.0;
  ASSERT_TRUE(
      child->waitFor([&](const std::string&,
                         const std::string& e) { return count(e, "/events/view/") > logged_then; },
                     30s))
      << "records are still written";
  const std::size_t requests_held = collector.requests().size() - answered;
  const long peak_kb = peakResidentKb(child->pid());

  const auto signalled = Clock::now();
  EXPECT_EQ(signalAndReap(*child, SIGTERM, 10s), 128 + SIGTERM)
      << "the stop waits for Splunk no longer than its drain limit";
  const auto stop_ms = millisSince(signalled);
  collector.release();
  EXPECT_EQ(count(child->err(), kHookFailed), 0u) << child->err();
  EXPECT_EQ(count(child->out(), "Stopped before every output had sent what it held"), 1u)
      << child->out();
  std::cout << "[measure] splunk collector hung: " << up_pace << " ms a cycle answered, "
            << held_pace << " ms a cycle held, " << requests_held
            << " request(s) out while held, stop in " << stop_ms << " ms, peak resident " << peak_kb
            << " kB\n";
}

}  // namespace
}  // namespace kestrune::faults
