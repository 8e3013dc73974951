#include "outputs/logstash_output.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdio>

#include "setup/logstash_setup.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "logstash_fixtures.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LineReceiver;
using testing::LogCapture;

// The failure reports of the sender land in an unlinked temporary file.
struct ReportFile {
  UniqueFd fd{[] {
    char path[] = "/tmp/kestrune-logstash-XXXXXX";
    const int fd = ::mkstemp(path);
    ::unlink(path);
    return fd;
  }()};
  std::string text() const { return testing::readFile(fd.get()); }
};

// An output on receiver, attached to a fresh logger at trace level, its reconnection waits
// held on the fake clock. The logger owns the output; the clock and report file outlive it.
struct Harness {
  explicit Harness(bool tcp, std::size_t capacity = 8192) : receiver(tcp) {
    clock.holdSleeps();
    LogstashOutput::Options options;
    options.capacity = capacity;
    options.clock = &clock;
    options.report_fd = report.fd.get();
    auto opened = LogstashOutput::open({tcp ? "tcp" : "udp", receiver.address(), "app"}, options);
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

  LineReceiver receiver;
  FakeClock clock;
  ReportFile report;
  LogstashOutput* output = nullptr;
  std::unique_ptr<LogCapture> capture;
};

bool has(const std::string& line, std::string_view member) {
  return line.find(member) != std::string::npos;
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
    EXPECT_EQ(h.report.text(), "");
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
      auto hook = setupLogstash(store);
      ASSERT_TRUE(hook) << hook.error().message;
      ASSERT_TRUE(
          (*hook)->fire(Record{Level::Info, "m", {{"type", std::string("own")}}, {}, {}, {}}));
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
  EXPECT_EQ(h.report.text(), "");
  EXPECT_EQ(h.output->failed(), 0u);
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
  EXPECT_EQ(h.report.text(), "");
}

// With the receiver gone, a record fails after four refused attempts, one second apart; while
// the sender waits the queue holds its 8192 records and drops the rest; a run of drops is told
// when it begins and, with its count, when a record next finds room.
TEST(LogstashOutput, GoneReceiverFailsTheRecordAfterFourAttemptsAndTheFullQueueDrops) {
  LogCapture app(AppLogger());
  Harness h(true);
  h.log().info("before");
  ASSERT_EQ(h.receiver.waitForLines(1, 10s).size(), 1u);
  h.receiver.shutDown();

  h.log().info("first failed");
  ASSERT_TRUE(h.clock.waitForSleeps(1, 10s));  // the sender holds it; the queue is empty
  for (int i = 0; i < 8192 + 5; ++i) h.log().info("queued " + std::to_string(i));
  EXPECT_EQ(h.output->dropped(), 5u);
  EXPECT_EQ(h.report.text(), "");

  h.clock.release(4);
  ASSERT_TRUE(h.clock.waitForSleeps(5, 10s));  // the next record's first wait
  const std::string port = std::to_string(h.receiver.port());
  EXPECT_EQ(h.report.text(),
            "Error during sending message to logstash: Couldn't reconnect to logstash: dial tcp "
            "127.0.0.1:" +
                port + ": connection refused. The reason of reconnect: write tcp 127.0.0.1:" +
                port + ": connection closed by peer\n");
  EXPECT_EQ(h.clock.sleeps(), std::vector<std::chrono::nanoseconds>(5, 1s));
  EXPECT_EQ(h.output->failed(), 1u);

  h.log().info("finds room");
  h.log().info("dropped again");
  EXPECT_EQ(h.output->dropped(), 6u);
  const auto app_lines = app.lines();
  const char* expected[] = {
      R"(level=error msg="Logstash queue full: dropping records until there is room")",
      R"(level=error msg="Logstash queue full: 5 records dropped")",
      R"(level=error msg="Logstash queue full: dropping records until there is room")"};
  ASSERT_EQ(app_lines.size(), std::size(expected)) << app.text();
  for (std::size_t i = 0; i < app_lines.size(); ++i)
    EXPECT_TRUE(app_lines[i].ends_with(expected[i])) << app_lines[i];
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

  ReportFile report;
  LogstashOutput::Options options;
  options.attempts = 2;
  options.retry_delay = 10ms;
  options.connect_timeout = 200ms;
  options.write_timeout = 200ms;
  options.report_fd = report.fd.get();
  auto opened = LogstashOutput::open({"tcp", address, "app"}, options);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& output = **opened;
  const Record big{Level::Info, std::string(1 << 20, 'x'), {}, {}, {}, {}};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(output.fire(big));  // more than the buffers hold

  ASSERT_TRUE(output.flush(60s)) << "the sender is stuck: " << report.text();
  const std::string timed_out = "Error during sending message to logstash: write tcp " + address +
                                ": resource temporarily unavailable\n";
  const std::string unanswered =
      "Error during sending message to logstash: Couldn't reconnect to "
      "logstash: dial tcp " +
      address + ": connection timed out. The reason of reconnect: write tcp " + address +
      ": not connected\n";
  const std::string text = report.text();
  ASSERT_TRUE(text.starts_with(timed_out)) << text.substr(0, 1000);
  EXPECT_EQ(
      text, timed_out + [&] {
        std::string rest;
        for (std::size_t i = 1; i < output.failed(); ++i) rest += unanswered;
        return rest;
      }());
  opened->reset();  // the sender stops without waiting on the receiver
}

}  // namespace
}  // namespace kestrune
