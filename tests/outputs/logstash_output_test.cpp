#include "outputs/logstash_output.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "config/store.hpp"
#include "log/logger.hpp"
#include "logstash_fixtures.hpp"
#include "setup/output_setup.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/output_env.hpp"
#include "support/wait_until.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LineReceiver;
using testing::LogCapture;

// An output on receiver, attached to a fresh logger at trace level, its reconnection waits on
// the gate clock. The logger owns the output; the clock and report file outlive it.
struct Harness {
  explicit Harness(bool tcp, std::size_t capacity = 8192)
      : receiver(tcp), probe("logstash", &clock) {
    clock.holdSleeps();
    LogstashSettings settings{.network = tcp ? "tcp" : "udp",
                              .address = receiver.address(),
                              .name = "app",
                              .capacity = capacity};
    auto opened = makeLogstashOutput(std::move(settings), probe.env());
    if (!opened) throw std::runtime_error(opened.error().message);
    output = opened->get();
    capture = std::make_unique<LogCapture>();
    capture->logger().setLevel(Level::Trace);
    capture->logger().addHook(std::move(*opened));
  }
  ~Harness() {
    clock.open();  // a sender waiting to reconnect must be let go before it is joined
    capture.reset();
  }
  Logger& log() { return capture->logger(); }
  // What the sender said about failed records, a line each.
  std::string report() const { return probe.toldLines(); }
  std::uint64_t dropped() { return probe.counters().dropped.load(); }
  std::uint64_t failed() { return probe.counters().failed.load(); }

  LineReceiver receiver;
  FakeClock clock;
  testing::OutputProbe probe;
  Hook* output = nullptr;
  std::unique_ptr<LogCapture> capture;
};

bool has(const std::string& line, std::string_view member) {
  return line.find(member) != std::string::npos;
}

// Over TCP the lines waiting in the queue share writes; each still arrives whole, once, in order,
// whatever its size beside the size of a write.
TEST(LogstashOutput, ABurstArrivesWholeOnceAndInOrder) {
  Harness h(/*tcp=*/true);
  constexpr int kRecords = 3000;
  for (int i = 0; i < kRecords; ++i) {
    // Every 500th record is larger than one write.
    const std::size_t size = i % 500 == 7 ? 70 * 1024 : static_cast<std::size_t>(i % 300);
    h.log().info("record " + std::to_string(i) + " " + std::string(size, 'x'));
  }
  ASSERT_TRUE(h.output->flush(10s));
  const auto lines = h.receiver.waitForLines(kRecords, 10s);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    const std::string begins = R"("message":"record )" + std::to_string(i) + " ";
    ASSERT_TRUE(has(lines[static_cast<std::size_t>(i)], begins)) << i;
    ASSERT_TRUE(lines[static_cast<std::size_t>(i)].ends_with("}")) << i;
  }
  EXPECT_EQ(h.probe.counters().sent.load(), static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(h.failed(), 0u);
}

TEST(LogstashOutput, SendsOneLinePerRecordFromPanicToDebugInOrder) {
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    Harness h(tcp);
    EXPECT_EQ(std::vector<Level>(h.output->levels().begin(), h.output->levels().end()),
              (std::vector<Level>{Level::Panic, Level::Fatal, Level::Error, Level::Warning,
                                  Level::Info, Level::Debug}));
    h.log().error("one");
    h.log().log(Level::Trace, "not sent");
    h.log().debug("two", {{"severity", std::int64_t{7}}});
    h.log().warning("three");
    const auto lines = h.receiver.waitForLines(3, 10s);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(has(lines[0], R"("level":"error","message":"one","type":"app"})")) << lines[0];
    EXPECT_TRUE(has(lines[1], R"("level":"debug","message":"two","severity":7,)")) << lines[1];
    EXPECT_TRUE(has(lines[2], R"("level":"warning","message":"three")")) << lines[2];
    EXPECT_TRUE(lines[0].starts_with(R"({"@timestamp":")")) << lines[0];
    EXPECT_EQ(h.report(), "");
  }
}

// The set-up block reads server, port, transport and name; an empty name sends no "type".
TEST(LogstashOutput, SetUpReadsItsKeys) {
  for (const bool tcp : {true, false}) {
    for (const std::string name : {"", "kestrune-east"}) {
      SCOPED_TRACE((tcp ? "tcp " : "udp ") + name);
      LineReceiver receiver(tcp);
      Store store;
      store.setDefault("logstash.server", Value::ofText("127.0.0.1"));
      store.setDefault("logstash.port", Value::ofText(std::to_string(receiver.port())));
      store.setDefault("logstash.proto", Value::ofText(tcp ? "tcp4" : "udp"));
      store.setDefault("logstash.name", Value::ofText(name));
      const auto blocks = outputBlocks();
      const auto block = std::ranges::find(blocks, "logstash", &OutputBlock::name);
      ASSERT_NE(block, blocks.end());
      auto hook = block->setup(store, outputEnv("logstash"));
      ASSERT_TRUE(hook) << hook.error().message;
      ASSERT_FALSE((*hook)
                       ->fire(Record{Level::Info, "m", {{"type", std::string("own")}}, {}, {}, {}})
                       .failed());
      const auto lines = receiver.waitForLines(1, 10s);
      ASSERT_EQ(lines.size(), 1u);
      const std::string tail =
          name.empty()
              ? R"("level":"info","message":"m","type":"own"})"
              : R"("fields.type":"own","level":"info","message":"m","type":"kestrune-east"})";
      EXPECT_TRUE(lines[0].ends_with(tail)) << lines[0];
    }
  }
}

// A restarted Logstash: first it closes the connection and takes the next one at once; then it
// is away for the first attempt and back for the second. Each record reaches the new connection,
// nothing is reported, and every wait is the one-second delay.
TEST(LogstashOutput, RecordReachesARestartedReceiverWithinTheAttempts) {
  Harness h(true);
  h.log().info("before");
  ASSERT_EQ(h.receiver.waitForLines(1, 10s).size(), 1u);

  h.receiver.dropConnections();  // an orderly close: a write would still succeed
  h.log().info("after close");
  ASSERT_TRUE(h.clock.waitForSleeps(1, 10s));
  h.clock.release();
  ASSERT_EQ(h.receiver.waitForLines(2, 10s).size(), 2u);
  EXPECT_EQ(h.receiver.accepted(), 2u);

  h.receiver.shutDown();
  h.log().info("after restart");
  ASSERT_TRUE(h.clock.waitForSleeps(2, 10s));
  h.clock.release();  // the first attempt is refused
  ASSERT_TRUE(h.clock.waitForSleeps(3, 10s));
  ASSERT_TRUE(h.receiver.listenAgain());
  h.clock.release();
  const auto lines = h.receiver.waitForLines(3, 10s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(has(lines[1], R"("message":"after close")")) << lines[1];
  EXPECT_TRUE(has(lines[2], R"("message":"after restart")")) << lines[2];
  EXPECT_EQ(h.clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, 1s));
  EXPECT_EQ(h.report(), "");
  EXPECT_EQ(h.failed(), 0u);
}

// Over UDP a send to a port where nothing listens fails a later send (connection refused): that
// record is sent again once the receiver is back.
TEST(LogstashOutput, UdpRecordRefusedByTheNetworkIsSentAgainAfterReconnecting) {
  Harness h(false);
  h.log().info("before");
  ASSERT_EQ(h.receiver.waitForLines(1, 10s).size(), 1u);
  h.receiver.shutDown();
  std::string last;
  for (int i = 0; i < 50 && h.clock.sleeps().empty(); ++i) {
    last = "lost " + std::to_string(i);
    h.log().info(last);
    // Until the record is handled or the sender starts to reconnect.
    for (int spin = 0; spin < 1000 && h.clock.sleeps().empty() && !h.output->flush(10ms); ++spin) {
    }
  }
  ASSERT_EQ(h.clock.sleeps().size(), 1u) << "no send was refused";
  ASSERT_TRUE(h.receiver.listenAgain());
  h.clock.release();
  const auto lines = h.receiver.waitForLines(2, 10s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(has(lines[1], R"("message":")" + last + "\"")) << lines[1];
  EXPECT_EQ(h.report(), "");
}

// With the receiver gone, a record fails after four refused attempts, one second apart; while
// the sender waits the queue holds its 8192 records and drops the rest; a run of drops is told
// when it begins and, with its count, when a record next finds room.
TEST(LogstashOutput, GoneReceiverFailsTheRecordAfterFourAttemptsAndTheFullQueueDrops) {
  Harness h(true);
  h.log().info("before");
  ASSERT_EQ(h.receiver.waitForLines(1, 10s).size(), 1u);
  h.receiver.shutDown();

  h.log().info("first failed");
  ASSERT_TRUE(h.clock.waitForSleeps(1, 10s));  // the sender holds it; the queue is empty
  for (int i = 0; i < 8192 + 5; ++i) h.log().info("queued " + std::to_string(i));
  EXPECT_EQ(h.dropped(), 5u);
  EXPECT_EQ(h.report(), "");

  // The record's four attempts fail; the receiver then counts as down, and the queued records
  // fail at once instead of each waiting out attempts of its own.
  h.clock.release(4);
  ASSERT_TRUE(h.output->flush(30s));
  const std::string port = std::to_string(h.receiver.port());
  EXPECT_TRUE(h.report().starts_with(
      "Error during sending message to logstash: Couldn't reconnect to logstash: dial tcp "
      "127.0.0.1:" +
      port + ": connection refused. The reason of reconnect: write tcp 127.0.0.1:" + port +
      ": connection closed by peer\n"))
      << h.report();
  EXPECT_EQ(h.clock.sleeps(), std::vector<std::chrono::nanoseconds>(4, 1s));
  EXPECT_EQ(h.failed(), 8193u);
  EXPECT_EQ(h.probe.counters().up.load(), false);

  h.log().info("finds room");
  const auto told = h.probe.toldRecords();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], "error: Logstash queue full: dropping records until there is room");
  EXPECT_EQ(told[1], "error: Output receiver down; retrying with a growing delay");
  EXPECT_EQ(told[2], "error: Logstash queue full: 5 records dropped");
}

// A Logstash that is away at start: the output stays attached, says so once, and delivers once
// the receiver is there and the next attempt is due.
TEST(LogstashOutput, AReceiverAwayAtStartIsConnectedLater) {
  LineReceiver receiver(true);
  const std::string address = receiver.address();
  receiver.shutDown();
  testing::OutputProbe probe("logstash");
  auto made = makeLogstashOutput({.address = address, .name = "app"}, probe.env());
  ASSERT_TRUE(made) << made.error().message;
  const auto told = probe.notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].message, "Unable to connect to logstash");
  EXPECT_FALSE(probe.counters().up.load());

  ASSERT_TRUE(receiver.listenAgain());
  const Record record{Level::Info, "late", {}, {}, {}, {}};
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        (*made)->fire(record);
        (*made)->flush(10s);
        return probe.counters().sent.load() > 0;
      },
      30s));
  EXPECT_TRUE(probe.counters().up.load());
  EXPECT_EQ(probe.toldRecords().back(), "info: Output receiver back");
  EXPECT_NE(receiver.waitForLines(1, 10s).at(0).find(R"("message":"late")"), std::string::npos);
}

// A Logstash that takes one connection into its backlog and never reads from it, nor accepts
// another: the write that finds the buffers full fails after its time limit and is reported, the
// connection it may have left mid-line is closed, and the attempts to open a new one (that no one
// answers) each give up after theirs. Without the limits the sender would wait for ever.
TEST(LogstashOutput, AReceiverThatNeverReadsHoldsTheSenderOnlyForItsTimeLimits) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);  // room for the one connection it never accepts
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  testing::OutputProbe probe("logstash");
  auto opened = makeLogstashOutput({.network = "tcp",
                                    .address = address,
                                    .name = "app",
                                    .attempts = 2,
                                    .retry_delay = 10ms,
                                    .connect_timeout = 200ms,
                                    .write_timeout = 200ms},
                                   probe.env());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& output = **opened;
  const Record big{Level::Info, std::string(1 << 20, 'x'), {}, {}, {}, {}};
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(output.fire(big).failed());  // more than buffers hold

  ASSERT_TRUE(output.flush(60s)) << "the sender is stuck: " << probe.toldLines();
  const std::string timed_out = "Error during sending message to logstash: write tcp " + address +
                                ": resource temporarily unavailable\n";
  const std::string unanswered =
      "Error during sending message to logstash: dial tcp " + address + ": connection timed out\n";
  std::string text = probe.toldLines();
  // The records the kernel took before its buffers filled were never acknowledged by the
  // receiver's TCP: they fail with the write that timed out, told in one line.
  const std::regex in_flight(
      "^Error during sending message to logstash: [0-9]+ records written "
      "and not acknowledged by the receiver: write tcp " +
      std::regex_replace(address, std::regex("\\."), "\\.") +
      ": resource temporarily unavailable\n");
  text = std::regex_replace(text, in_flight, "", std::regex_constants::format_first_only);
  ASSERT_TRUE(text.starts_with(timed_out)) << text.substr(0, 1000);
  // The receiver then counts as down: later records fail at once, and only the connection
  // attempts that come due are told, each after its own time limit.
  std::string rest = text.substr(timed_out.size());
  while (rest.starts_with(unanswered)) rest.erase(0, unanswered.size());
  EXPECT_EQ(rest, "");
  // Nothing counts sent: the receiver's kernel never acknowledged a whole record.
  EXPECT_EQ(probe.counters().sent.load(), 0u);
  EXPECT_EQ(probe.counters().failed.load(), 8u);
  opened->reset();  // the sender stops without waiting on the receiver
}

}  // namespace
}  // namespace kestrune
