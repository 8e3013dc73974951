#include "outputs/logstash_output.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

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

// An output on receiver, attached to a fresh logger at trace level; its retry delays run on a
// clock that moves only when the test says. The logger owns the output; the clock outlives it.
struct Harness {
  explicit Harness(bool tcp, std::size_t capacity = 8192)
      : receiver(tcp), probe("logstash", &clock) {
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
  ~Harness() { capture.reset(); }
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

// A restarted Logstash: first it closes the connection and takes the next one at once, so the
// record goes on a new connection without a word; then it is away: the record in hand fails, the
// receiver is told down once, and the records logged meanwhile wait in the queue until the attempt
// after the retry delay finds it back.
TEST(LogstashOutput, ARestartedReceiverGetsTheRecordOnANewConnectionAndAnOutageIsToldOnce) {
  Harness h(true);
  h.log().info("before");
  ASSERT_EQ(h.receiver.waitForLines(1, 10s).size(), 1u);

  h.receiver.dropConnections();  // an orderly close: a write would still succeed
  h.log().info("after close");
  ASSERT_EQ(h.receiver.waitForLines(2, 10s).size(), 2u);
  EXPECT_EQ(h.receiver.accepted(), 2u);
  EXPECT_TRUE(h.probe.notices().empty());

  h.receiver.shutDown();
  h.log().info("while away");
  ASSERT_TRUE(h.output->flush(10s));
  EXPECT_EQ(h.failed(), 1u);
  EXPECT_FALSE(h.probe.counters().up.load());
  h.log().info("still away");  // the next attempt is not due: it waits in the queue
  EXPECT_FALSE(h.output->flush(50ms));

  ASSERT_TRUE(h.receiver.listenAgain());
  h.clock.sleep(1s);
  h.log().info("after restart");
  const auto lines = h.receiver.waitForLines(4, 10s);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(has(lines[1], R"("message":"after close")")) << lines[1];
  EXPECT_TRUE(has(lines[2], R"("message":"still away")")) << lines[2];
  EXPECT_TRUE(has(lines[3], R"("message":"after restart")")) << lines[3];
  ASSERT_TRUE(h.output->flush(10s));
  EXPECT_TRUE(h.probe.counters().up.load());
  EXPECT_EQ(h.failed(), 1u);
  const auto told = h.probe.notices();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].message, "Output receiver down; retrying with a growing delay");
  EXPECT_EQ(std::get<std::string>(*told[0].fields.find("address")), "tcp " + h.receiver.address());
  EXPECT_EQ(told[1].message, "Output receiver back");
  EXPECT_EQ(std::get<std::int64_t>(*told[1].fields.find("down_seconds")), 1);
  EXPECT_EQ(std::get<std::int64_t>(*told[1].fields.find("records_failed_while_down")), 1);
  EXPECT_EQ(h.report(), "") << "no record is told one by one";
}

// Over UDP a datagram to a port where nothing listens comes back refused: that send fails, the
// receiver is down, and the first record after the retry delay reaches it again.
TEST(LogstashOutput, UdpRefusalMarksTheReceiverDownUntilItListensAgain) {
  Harness h(false);
  h.log().info("before");
  ASSERT_EQ(h.receiver.waitForLines(1, 10s).size(), 1u);
  h.receiver.shutDown();
  h.log().info("refused");
  ASSERT_TRUE(h.output->flush(10s));
  EXPECT_EQ(h.failed(), 1u);
  const auto told = h.probe.notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::get<Error>(*told[0].fields.find("error")).message,
            "write udp " + h.receiver.address() + ": connection refused");

  ASSERT_TRUE(h.receiver.listenAgain());
  h.clock.sleep(1s);
  h.log().info("heard");
  const auto lines = h.receiver.waitForLines(2, 10s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(has(lines[1], R"("message":"heard")")) << lines[1];
  ASSERT_TRUE(h.output->flush(10s));
  EXPECT_TRUE(h.probe.counters().up.load());
  EXPECT_EQ(h.report(), "");
}

// A Logstash that is away at start: the output stays attached, says so once, and delivers once
// the receiver is there and the next attempt is due.
TEST(LogstashOutput, AReceiverAwayAtStartIsConnectedLater) {
  LineReceiver receiver(true);
  const std::string address = receiver.address();
  receiver.shutDown();
  testing::OutputProbe probe("logstash");
  auto made = makeLogstashOutput(
      {.address = address, .name = "app", .retry = {.first_delay = 10ms, .longest_delay = 10ms}},
      probe.env());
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
// another: the write that finds the buffers full fails after its time limit, the connection it may
// have left mid-line is closed, and the attempts to open a new one (that no one answers) each give
// up after theirs; the output still stops at once. Without the limits the sender would wait for
// ever.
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
                                    .retry = {.first_delay = 10ms, .longest_delay = 10ms},
                                    .connect_timeout = 200ms,
                                    .write_timeout = 200ms},
                                   probe.env());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& output = **opened;
  const Record big{Level::Info, std::string(1 << 20, 'x'), {}, {}, {}, {}};
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(output.fire(big).failed());  // more than buffers hold

  // The write that finds the buffers full fails after its limit and the receiver is down; the
  // records behind it wait for a connection that each attempt gives up on after its own limit.
  ASSERT_TRUE(testing::waitUntil([&] { return !probe.notices().empty(); }, 60s))
      << "the sender is stuck";
  const auto told = probe.notices();
  EXPECT_EQ(told[0].message, "Output receiver down; retrying with a growing delay");
  const std::string reason = std::get<Error>(*told[0].fields.find("error")).message;
  EXPECT_TRUE(reason == "write tcp " + address + ": resource temporarily unavailable" ||
              reason == "dial tcp " + address + ": connection timed out")
      << reason;
  EXPECT_GT(probe.counters().failed.load(), 0u);
  EXPECT_EQ(probe.toldLines(), "");
  // Nothing counts sent: the receiver's kernel never acknowledged a whole record, so what it took
  // before its buffers filled failed with the connection.
  EXPECT_EQ(probe.counters().sent.load(), 0u);
  opened->reset();  // the sender stops without waiting on the receiver
}

}  // namespace
}  // namespace kestrune
