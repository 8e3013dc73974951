// The syslog output's roads against receivers made by the test: the local daemon's socket, and a
// TCP server that goes away.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "gelf_receiver.hpp"
#include "log/logger.hpp"
#include "outputs/syslog_output.hpp"
#include "setup/output_setup.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/output_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "syslog_receivers.hpp"
#include "util/metrics.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::SyslogReceiver;

constexpr int kLocal5 = 168;

class SyslogTransport : public ::testing::Test {
 protected:
  void SetUp() override { log().setTextFormat(TextSettings::eventLog()); }

  Logger& log() { return capture_.logger(); }

  // Makes the output for target and attaches it to the test's logger.
  Result<void> attach(SyslogTarget target) {
    SyslogSettings options;
    options.target = std::move(target);
    options.priority = kLocal5;
    options.tag = "kestrune";
    options.format_line = [&l = log()](const Record& r, std::string& out) { l.formatLine(r, out); };
    auto hook = makeSyslogOutput(std::move(options), outputEnv("syslog"));
    if (!hook) return std::unexpected(hook.error());
    log().addHook(std::move(*hook));
    return {};
  }

  SyslogTarget localTarget(std::vector<std::string> paths) {
    SyslogTarget target;
    target.local_paths = std::move(paths);
    return target;
  }

  std::string lastLine() { return capture_.lines().back() + "\n"; }

  testing::TempDir dir_;
  testing::LogCapture capture_;
};

// "<174>Aug 20 10:15:30 kestrune[pid]: " and the event log's line.
std::regex localForm(int priority, const std::string& line) {
  std::string escaped;
  for (char c : line) {
    if (std::strchr(R"(\^$.|?*+()[]{})", c)) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return std::regex("<" + std::to_string(priority) +
                    ">[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] kestrune\\[" +
                    std::to_string(::getpid()) + "\\]: " + escaped);
}

TEST_F(SyslogTransport, LocalDaemonDatagramSocketGetsTheShortForm) {
  auto receiver = SyslogReceiver::unixSocket(SOCK_DGRAM, dir_.path() / "log");
  ASSERT_TRUE(
      attach(localTarget({(dir_.path() / "missing").string(), (dir_.path() / "log").string()})));

  log().info("Rogue access point", {{"severity", std::int64_t{7}}, {"label", ""}});
  const std::string datagram = receiver.readDatagram(5s);
  EXPECT_TRUE(std::regex_match(datagram, localForm(174, lastLine()))) << datagram;
  EXPECT_EQ(datagram.find("level=info msg=\"Rogue access point\" severity=7 label=\"\"\n"),
            datagram.size() - lastLine().size());
}

TEST_F(SyslogTransport, LocalDaemonStreamSocketWhenNoDatagramSocketListens) {
  auto receiver = SyslogReceiver::unixSocket(SOCK_STREAM, dir_.path() / "log");
  ASSERT_TRUE(attach(localTarget({(dir_.path() / "log").string()})));
  ASSERT_TRUE(receiver.accept(5s));

  log().warning("first");
  const std::string first = lastLine();
  log().info("second");
  const std::string second = lastLine();
  const std::string received = receiver.readLines(2, 5s);
  const auto split = received.find('\n') + 1;
  EXPECT_TRUE(std::regex_match(received.substr(0, split), localForm(172, first))) << received;
  EXPECT_TRUE(std::regex_match(received.substr(split), localForm(174, second))) << received;
}

// No local daemon at start: the output stays attached, and each record fails with the reason
// until a daemon is there.
TEST_F(SyslogTransport, NoLocalDaemonFailsEachRecord) {
  auto attached =
      attach(localTarget({(dir_.path() / "log").string(), (dir_.path() / "run").string()}));
  ASSERT_TRUE(attached) << attached.error().message;
  testing::StderrCapture err;
  log().info("nobody listens");
  EXPECT_EQ(err.text(), "Failed to fire hook: Unix syslog delivery error\n");
}

TEST_F(SyslogTransport, NetworkKindsAndAddressFamilies) {
  auto v4 = SyslogReceiver::tcp("127.0.0.1");
  auto v6 = SyslogReceiver::tcp("::1");
  const std::string at4 = "127.0.0.1:" + std::to_string(v4.port());
  const std::string at6 = "[::1]:" + std::to_string(v6.port());
  struct Case {
    std::string network, address;
    SyslogReceiver* receiver;  // nullptr: set-up fails with `error`, or connects later
    std::string error;
    bool later = false;  // the server cannot be reached now: told, and tried again later
  };
  const Case cases[] = {
      {"tcp", at4, &v4, ""},
      {"tcp4", at4, &v4, ""},
      {"tcp6", at6, &v6, ""},
      {"tcp", at6, &v6, ""},
      {"tcp4", at6, nullptr, "dial tcp4 " + at6 + ": lookup ::1: ", true},
      {"tcp6", at4, nullptr, "dial tcp6 " + at4 + ": lookup 127.0.0.1: ", true},
      {"sctp", at4, nullptr, "dial sctp: unknown network sctp"},
      {"tcp", "127.0.0.1", nullptr, "missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    SyslogSettings options;
    options.target.network = c.network;
    options.target.address = c.address;
    options.tag = "kestrune";
    options.format_line = [&l = log()](const Record& r, std::string& out) { l.formatLine(r, out); };
    testing::OutputProbe probe("syslog");
    auto hook = makeSyslogOutput(std::move(options), probe.env());
    if (c.later) {
      ASSERT_TRUE(hook) << hook.error().message;
      const auto told = probe.notices();
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].message, "Unable to connect to syslog daemon");
      const auto* error = told[0].fields.find("error");
      ASSERT_NE(error, nullptr);
      EXPECT_NE(std::get<Error>(*error).message.find(c.error), std::string::npos);
      const Outcome fired = (*hook)->fire(Record{Level::Info, c.network, {}, {}, {}, {}});
      EXPECT_EQ(fired.delivery, Delivery::Retry);
      EXPECT_NE(fired.error.message.find(c.error), std::string::npos) << fired.error.message;
      continue;
    }
    if (!c.receiver) {
      ASSERT_FALSE(hook);
      EXPECT_NE(hook.error().message.find(c.error), std::string::npos) << hook.error().message;
      continue;
    }
    ASSERT_TRUE(hook) << hook.error().message;
    ASSERT_TRUE(c.receiver->accept(5s));
    ASSERT_FALSE((*hook)->fire(Record{Level::Info, c.network, {}, {}, {}, {}}).failed());
    ASSERT_TRUE((*hook)->sendHeld());
    EXPECT_NE(c.receiver->readLines(1, 5s).find("msg=" + c.network + "\n"), std::string::npos);
  }
}

// Over UDP a datagram refused because nothing listens fails its record, and the server counts as
// down (one line, the gauge at 0) until a record after the retry delay reaches it again.
TEST_F(SyslogTransport, UdpRefusalFailsTheRecordAndTheServerIsDownUntilItListens) {
  int port = 0;
  {
    testing::GelfReceiver probe;  // a free UDP port, closed again
    port = probe.port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  SyslogSettings options;
  options.target.network = "udp";
  options.target.address = address;
  options.tag = "kestrune";
  options.format_line = [&l = log()](const Record& r, std::string& out) { l.formatLine(r, out); };
  testing::FakeClock clock;
  testing::OutputProbe probe("syslog", &clock);
  auto hook = makeSyslogOutput(std::move(options), probe.env());
  ASSERT_TRUE(hook) << hook.error().message;
  const Outcome refused = (*hook)->fire(Record{Level::Info, "refused", {}, {}, {}, {}});
  EXPECT_EQ(refused.delivery, Delivery::Retry);
  EXPECT_EQ(refused.error.message, "write udp " + address + ": connection refused");
  EXPECT_FALSE(probe.counters().up.load());
  EXPECT_EQ(probe.toldRecords(),
            std::vector<std::string>{"error: Output receiver down; retrying with a growing delay"});

  testing::GelfReceiver receiver(port);
  clock.sleep(1s);
  EXPECT_FALSE((*hook)->fire(Record{Level::Info, "heard", {}, {}, {}, {}}).failed());
  ASSERT_TRUE(testing::waitUntil([&] { return !receiver.datagrams().empty(); }, 10s));
  const auto datagrams = receiver.datagrams();
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_NE(datagrams[0].find("msg=heard"), std::string::npos) << datagrams[0];
  EXPECT_TRUE(probe.counters().up.load());
}

// Over TCP records are held and written many at a time: when the loop asks (before it saves the
// position), when the first held one is 50 ms old, or when 64 KiB are held. A written record is
// settled delivered once the server's TCP has acknowledged it (flush() waits for that), and every
// record arrives whole and once.
TEST_F(SyslogTransport, TcpRecordsAreHeldAndWrittenManyToAWrite) {
  auto receiver = SyslogReceiver::tcp();
  testing::FakeClock clock;
  testing::OutputProbe probe("syslog", &clock);
  SyslogSettings options;
  options.target.network = "tcp";
  options.target.address = "127.0.0.1:" + std::to_string(receiver.port());
  options.tag = "kestrune";
  options.format_line = [](const Record& r, std::string& out) { out = r.message + "\n"; };
  auto hook = makeSyslogOutput(std::move(options), probe.env());
  ASSERT_TRUE(hook) << hook.error().message;
  ASSERT_TRUE(receiver.accept(5s));
  const auto fire = [&](std::string text, std::uint64_t ticket) {
    Record record{Level::Info, std::move(text), {}, {}, {}, {}};
    record.ticket = ticket;
    return (*hook)->fire(record).delivery;
  };
  const auto settled = [&] {
    std::vector<std::pair<std::uint64_t, Delivery>> got;
    for (const auto& [ticket, outcome] : probe.settled())
      got.emplace_back(ticket, outcome.delivery);
    return got;
  };
  using Settled = std::vector<std::pair<std::uint64_t, Delivery>>;

  EXPECT_EQ(fire("one", 1), Delivery::Queued);
  EXPECT_EQ(fire("two", 2), Delivery::Queued);
  ASSERT_TRUE((*hook)->sendHeld());
  std::string got = receiver.readLines(2, 5s);
  EXPECT_LT(got.find(": one\n"), got.find(": two\n")) << got;
  EXPECT_TRUE(got.ends_with(": two\n")) << got;
  ASSERT_TRUE((*hook)->flush(5s));
  EXPECT_EQ(settled(), (Settled{{1, Delivery::Delivered}, {2, Delivery::Delivered}}));

  // The first held record grows old: the record that finds it so goes out with it.
  EXPECT_EQ(fire("three", 3), Delivery::Queued);
  clock.sleep(SyslogOutput::kHeldTime);
  EXPECT_EQ(fire("four", 4), Delivery::Queued);
  got = receiver.readLines(2, 5s);
  EXPECT_NE(got.find(": three\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with(": four\n")) << got;
  ASSERT_TRUE((*hook)->flush(5s));
  EXPECT_EQ(settled().back(), (std::pair<std::uint64_t, Delivery>{4, Delivery::Delivered}));

  // Enough held bytes go out at once.
  const std::string big(SyslogOutput::kHeldBytes, 'x');
  EXPECT_EQ(fire(big, 5), Delivery::Queued);
  got = receiver.readLines(1, 5s);
  EXPECT_TRUE(got.ends_with(": " + big + "\n")) << got.size();
  ASSERT_TRUE((*hook)->flush(5s));
  EXPECT_EQ(probe.counters().sent.load(), 5u);

  // The server gone: the held records fail together, each worth a retry, and are counted.
  receiver.closeConnection();
  receiver.closeListener();
  EXPECT_EQ(fire("six", 6), Delivery::Queued);
  EXPECT_EQ(fire("seven", 7), Delivery::Queued);
  EXPECT_FALSE((*hook)->sendHeld());
  const auto all = settled();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[5], (std::pair<std::uint64_t, Delivery>{6, Delivery::Retry}));
  EXPECT_EQ(all[6], (std::pair<std::uint64_t, Delivery>{7, Delivery::Retry}));
  EXPECT_EQ(probe.counters().failed.load(), 2u);
  EXPECT_EQ(probe.counters().sent.load(), 5u);
}

TEST_F(SyslogTransport, ClosedTcpConnectionIsReopenedOnceAndTheRecordWrittenAgain) {
  auto receiver = SyslogReceiver::tcp();
  SyslogTarget target;
  target.network = "tcp";
  target.address = "127.0.0.1:" + std::to_string(receiver.port());
  ASSERT_TRUE(attach(target));
  ASSERT_TRUE(receiver.accept(5s));
  // What the metrics endpoint shows for syslog follows what this output sent and lost.
  const OutputCounters& counters = outputCounters("syslog");
  const std::uint64_t sent_before = counters.sent.load();
  const std::uint64_t failed_before = counters.failed.load();

  log().info("before the close");
  log().flush();
  EXPECT_NE(receiver.readLines(1, 5s).find("msg=\"before the close\""), std::string::npos);
  receiver.closeConnection();

  testing::StderrCapture stderr_capture;
  log().info("after the close");
  log().flush();
  ASSERT_TRUE(receiver.accept(5s)) << "no reconnection";
  const std::string resent = receiver.readLines(1, 5s);
  EXPECT_NE(resent.find("msg=\"after the close\"\n"), std::string::npos) << resent;
  EXPECT_EQ(resent.find("before the close"), std::string::npos);
  EXPECT_EQ(stderr_capture.text(), "");
  EXPECT_EQ(counters.failed.load(), failed_before);

  // With the server gone, the records held together make one attempt; each is reported, counted
  // and still logged.
  receiver.closeConnection();
  receiver.closeListener();
  log().info("server gone 1");
  log().info("server gone 2");
  log().flush();
  const std::string complaints = stderr_capture.text();
  const std::regex reported(
      "Failed to fire hook: dial tcp 127\\.0\\.0\\.1:[0-9]+: connection refused\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(complaints.begin(), complaints.end(), reported),
                          std::sregex_iterator()),
            2)
      << complaints;
  EXPECT_EQ(counters.sent.load() - sent_before, 2u);
  EXPECT_EQ(counters.failed.load() - failed_before, 2u);
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "level=info msg=\"server gone 1\"");
  EXPECT_EQ(lines[3], "level=info msg=\"server gone 2\"");
}

}  // namespace
}  // namespace kestrune
