// Delivery over TCP counted at the peer: a record is delivered once the receiver's TCP has
// acknowledged its last byte. A receiver that takes a connection and does not read gets nothing
// counted beyond what its kernel holds; when it reads, everything arrives; when the connection
// fails, every record its kernel did not acknowledge fails, worth a retry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include "outputs/logstash_output.hpp"
#include "outputs/syslog_output.hpp"
#include "outputs/tcp_ack_tracker.hpp"
#include "support/output_env.hpp"
#include "support/wait_until.hpp"
#include "util/net.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(TcpAckTracker, RecordsLeaveInOrderOnceTheirLastByteIsAcknowledged) {
  TcpAckTracker tracker;
  tracker.wrote(10, 1);
  tracker.wrote(20, 0);  // counted, never handed out
  tracker.wrote(35, 3);
  tracker.wrote(35, 4);  // two records ending with one write (TLS)
  std::vector<std::uint64_t> tickets;
  EXPECT_EQ(tracker.takeAcknowledged(9, tickets), 0u);
  EXPECT_EQ(tracker.takeAcknowledged(20, tickets), 2u);
  EXPECT_EQ(tickets, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(tracker.takeAcknowledged(34, tickets), 0u);
  EXPECT_EQ(tracker.inFlight(), 2u);
  EXPECT_EQ(tracker.lastEnd(), 35u);
  EXPECT_EQ(tracker.takeAll(tickets), 2u);
  EXPECT_EQ(tickets, (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_TRUE(tracker.empty());
  EXPECT_EQ(tracker.takeAll(tickets), 0u);
}

// A TCP listener on loopback whose connections get a small receive buffer, and which reads only
// when told: a receiver that is slow, stuck, or gone with unread data.
class StalledReceiver {
 public:
  explicit StalledReceiver(int receive_buffer) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before listen(): an accepted connection inherits it, and its window follows it.
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::listen(listener_.get(), 4) == 0 &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  bool accept(std::chrono::milliseconds limit) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(conn_);
  }

  // What the kernel may hold for the connection unread (the doubled SO_RCVBUF).
  std::size_t receiveBuffer() const {
    int size = 0;
    socklen_t len = sizeof size;
    ::getsockopt(conn_.get(), SOL_SOCKET, SO_RCVBUF, &size, &len);
    return static_cast<std::size_t>(size);
  }

  // Reads until `lines` line feeds have come in all, or the limit has passed; all read so far.
  const std::string& readLines(std::size_t lines, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (static_cast<std::size_t>(std::count(read_.begin(), read_.end(), '\n')) < lines &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{conn_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      char buf[65536];
      const ssize_t n = ::read(conn_.get(), buf, sizeof buf);
      if (n <= 0) break;
      read_.append(buf, static_cast<std::size_t>(n));
    }
    return read_;
  }

  // Closes the connection with data unread: the kernel answers with a reset.
  void abort() { conn_.reset(); }

 private:
  UniqueFd listener_;
  UniqueFd conn_;
  int port_ = 0;
  std::string read_;
};

// The tickets settled so far, by outcome, each counted once.
struct Settlement {
  std::set<std::uint64_t> delivered;
  std::set<std::uint64_t> retry;
  std::size_t total = 0;
};

Settlement settlement(const testing::OutputProbe& probe) {
  Settlement s;
  for (const auto& [ticket, outcome] : probe.settled()) {
    ++s.total;
    if (outcome.delivery == Delivery::Delivered) s.delivered.insert(ticket);
    if (outcome.delivery == Delivery::Retry) s.retry.insert(ticket);
  }
  return s;
}

// About 100 bytes a record, so that a few KiB of receive buffer hold a few dozen.
std::string recordText(std::uint64_t ticket) {
  std::string text = "record-" + std::to_string(ticket) + " ";
  text.resize(90, 'x');
  return text;
}

Record recordWith(std::uint64_t ticket) {
  Record record{Level::Info, recordText(ticket), {}, {}, {}, {}};
  record.ticket = ticket;
  return record;
}

// The outputs this holds for, made to send to a receiver, with short time limits.
enum class Road { Syslog, Logstash };

class TcpAck : public ::testing::TestWithParam<Road> {
 protected:
  static constexpr int kReceiveBuffer = 2048;
  static constexpr std::uint64_t kRecords = 100;

  Result<HookPtr> makeOutput(const StalledReceiver& receiver) {
    if (GetParam() == Road::Syslog) {
      SyslogSettings settings;
      settings.target.network = "tcp";
      settings.target.address = receiver.address();
      settings.target.write_timeout = 500ms;
      settings.tag = "kestrune";
      settings.format_line = [](const Record& r, std::string& out) { out = r.message + "\n"; };
      return makeSyslogOutput(std::move(settings), probe_.env());
    }
    LogstashSettings settings;
    settings.address = receiver.address();
    settings.name = "";
    settings.write_timeout = 500ms;
    settings.retry = {.first_delay = 10ms, .longest_delay = 10ms};
    return makeLogstashOutput(std::move(settings), probe_.env());
  }

  // Fires records [first, end) and has what the output holds back written.
  void fire(Hook& hook, std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t t = first; t < end; ++t) {
      EXPECT_EQ(hook.fire(recordWith(t)).delivery, Delivery::Queued) << t;
    }
    ASSERT_TRUE(hook.sendHeld());
  }

  // The records of [first, end) whose text the receiver read.
  static std::set<std::uint64_t> arrived(const std::string& read, std::uint64_t first,
                                         std::uint64_t end) {
    std::set<std::uint64_t> got;
    for (std::uint64_t t = first; t < end; ++t) {
      if (read.find(recordText(t)) != std::string::npos) got.insert(t);
    }
    return got;
  }

  testing::OutputProbe probe_{"tcp-ack"};
};

TEST_P(TcpAck, NothingCountsDeliveredBeyondWhatTheReceiversKernelAcknowledged) {
  StalledReceiver receiver(kReceiveBuffer);
  auto hook = makeOutput(receiver);
  ASSERT_TRUE(hook) << hook.error().message;
  ASSERT_TRUE(receiver.accept(5s));

  // The receiver does not read: its kernel takes what its buffer holds, and no more.
  fire(**hook, 1, kRecords + 1);
  EXPECT_FALSE((*hook)->flush(300ms));
  const Settlement stalled = settlement(probe_);
  const std::size_t held_by_kernel = receiver.receiveBuffer() / recordText(1).size() + 1;
  EXPECT_LE(stalled.delivered.size(), held_by_kernel);
  EXPECT_LT(stalled.delivered.size(), kRecords);
  EXPECT_TRUE(stalled.retry.empty());
  EXPECT_EQ(probe_.counters().sent.load(), stalled.delivered.size());
  EXPECT_EQ(probe_.counters().failed.load(), 0u);

  // It reads: every record arrives, and each is settled delivered once.
  const std::string& read = receiver.readLines(kRecords, 10s);
  EXPECT_EQ(arrived(read, 1, kRecords + 1).size(), kRecords);
  EXPECT_TRUE((*hook)->flush(10s));
  const Settlement drained = settlement(probe_);
  EXPECT_EQ(drained.delivered.size(), kRecords);
  EXPECT_EQ(drained.total, kRecords);
  EXPECT_EQ(probe_.counters().sent.load(), kRecords);
}

TEST_P(TcpAck, ReceiverGoneWithDataUnreadFailsEveryRecordItsKernelDidNotAcknowledge) {
  StalledReceiver receiver(kReceiveBuffer);
  auto hook = makeOutput(receiver);
  ASSERT_TRUE(hook) << hook.error().message;
  ASSERT_TRUE(receiver.accept(5s));

  fire(**hook, 1, kRecords + 1);
  EXPECT_FALSE((*hook)->flush(300ms));
  const std::size_t held_by_kernel = receiver.receiveBuffer() / recordText(1).size() + 1;
  receiver.abort();  // a crash: what the kernel held dies with the process
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        (*hook)->flush(20ms);
        return settlement(probe_).total == kRecords;
      },
      10s))
      << settlement(probe_).total;
  const Settlement s = settlement(probe_);
  // Every record has one answer; those the receiver's kernel never acknowledged are failed as
  // worth retrying, so a sender that retries loses none of them.
  EXPECT_EQ(s.delivered.size() + s.retry.size(), kRecords);
  EXPECT_GE(s.retry.size(), kRecords - held_by_kernel);
  EXPECT_EQ(probe_.counters().sent.load(), s.delivered.size());
  EXPECT_EQ(probe_.counters().failed.load(), s.retry.size());
  ASSERT_FALSE(s.retry.empty());
  for (std::uint64_t t : s.delivered) EXPECT_LT(t, *s.retry.begin()) << "delivered out of order";
}

INSTANTIATE_TEST_SUITE_P(Outputs, TcpAck, ::testing::Values(Road::Syslog, Road::Logstash),
                         [](const auto& info) {
                           return info.param == Road::Syslog ? "Syslog" : "Logstash";
                         });

TEST(UnacknowledgedBytes, FollowThePeersReads) {
  StalledReceiver receiver(2048);
  auto fd = dial(Network::Tcp4, receiver.address(), 5s);
  ASSERT_TRUE(fd) << fd.error().message;
  ASSERT_TRUE(receiver.accept(5s));
  const std::string data(64 * 1024, 'y');
  ::send(fd->get(), data.data(), data.size(), MSG_DONTWAIT);
  auto waiting = unacknowledgedBytes(fd->get());
  ASSERT_TRUE(waiting) << waiting.error().message;
  EXPECT_GT(*waiting, 0u);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        receiver.readLines(1, 10ms);  // there are none: it just reads
        auto left = unacknowledgedBytes(fd->get());
        return left && *left == 0;
      },
      10s));
}

}  // namespace
}  // namespace kestrune
