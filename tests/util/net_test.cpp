/*
 * Checks the socket helpers on loopback and on a Unix socket pair: splitting addresses, naming
 * networks, dialling, sending and noticing a closed peer. The servers let the kernel choose a
 * port, ask for it with getsockname and dial that, so no fixed port has to be free. Descriptors
 * held in UniqueFd are closed at the end of their scope, which one test uses to get a port that
 * refuses connections.
 */
#include "util/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A TCP listener on a free loopback port.
struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
  Listener() {
    // Zeroing leaves sin_port at 0, which asks the kernel for a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fatal ASSERT cannot be used in a constructor, so a failure here is recorded and the
    // constructor runs on.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    // Must hold the buffer's size on entry; getsockname then overwrites the address with the bound
    // one, port included.
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(Net, SplitsHostAndPort) {
  struct Case {
    std::string_view in, host, port;
    bool ok;
  };
  // An IPv6 host needs brackets, which are taken off the result. Without them ::1:514 is refused,
  // since the last colon could be part of the address. An empty host is accepted, an absent port
  // is not.
  for (const Case& c :
       std::initializer_list<Case>{{"logs.example:514", "logs.example", "514", true},
                                   {"[::1]:6514", "::1", "6514", true},
                                   {":514", "", "514", true},
                                   {"::1:514", "", "", false},
                                   {"logs.example", "", "", false},
                                   {"[::1]514", "", "", false}}) {
    auto hp = splitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

TEST(Net, NamesNetworksAndRefusesOthers) {
  EXPECT_EQ(parseNetwork("udp6").value(), Network::Udp6);
  EXPECT_TRUE(isStream(parseNetwork("tcp4").value()));
  auto bad = parseNetwork("sctp");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "dial sctp: unknown network sctp");
}

TEST(Net, DialsConnectsAndSeesAnOrderlyClose) {
  Listener listener;
  auto fd = dial(Network::Tcp, listener.address(), 2s);
  ASSERT_TRUE(fd) << fd.error().message;
  // The kernel completes the handshake for a listening socket by itself, so the dial above can
  // succeed before accept is called on this same thread.
  UniqueFd accepted(::accept(listener.fd.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(peerClosed(fd->get()));
  ASSERT_TRUE(sendAll(fd->get(), "hello\n", "tcp"));
  char buf[8] = {};
  EXPECT_EQ(::recv(accepted.get(), buf, sizeof buf, 0), 6);
  // The message was read first: closing a TCP socket with unread data makes Linux send a reset
  // instead of an orderly end.
  accepted.reset();
  EXPECT_TRUE(peerClosed(fd->get()));
  EXPECT_EQ(localAddress(fd->get()).rfind("127.0.0.1:", 0), 0u);
}

TEST(Net, ReportsRefusedAndUnresolvableTargets) {
  std::string address;
  {
    // Leaving this block closes the listener, so the address is well formed but nothing accepts
    // connections there.
    Listener gone;
    address = gone.address();
  }
  auto refused = dial(Network::Tcp, address, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "dial tcp " + address + ": connection refused");
  EXPECT_EQ(refused.error().kind, ErrorKind::Net);

  // The .invalid domain is reserved and has no hosts. The resolver's own words follow the prefix,
  // so only the start is compared.
  auto unknown = dial(Network::Udp, "no-such-host.invalid:514", 2s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message.rfind("dial udp no-such-host.invalid:514: lookup ", 0), 0u)
      << unknown.error().message;
}

TEST(Net, UdpDialSendsNothingAndFixesThePeer) {
  UniqueFd server(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &len);
  auto fd = dial(Network::Udp4, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(fd) << fd.error().message;
  ASSERT_TRUE(sendAll(fd->get(), "one datagram", "udp"));
  char buf[32] = {};
  // One recv returns one datagram, so getting the 12 bytes of the text first shows that the dial
  // sent none before it.
  EXPECT_EQ(::recv(server.get(), buf, sizeof buf, 0), 12);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// A peer that takes a few bytes now and then, as a stalled receiver does: one deadline holds for
// the whole message, where a time limit per send would let the trickle hold the caller for
// minutes.
TEST(Net, ASlowReaderHoldsAWholeMessageOnlyUntilItsDeadline) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd writer(pair[0]), reader(pair[1]);
  // With a small send buffer the kernel takes only a little of the message, and the writer soon
  // depends on the reader.
  const int small = 4096;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    char buf[256];
    while (!done) {
      // Without MSG_DONTWAIT an empty socket would hold the thread in recv, where it could not see
      // done.
      if (::recv(reader.get(), buf, sizeof buf, MSG_DONTWAIT) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // 4194304 bytes at 256 per read are 16384 reads, each followed by a 5 ms pause.
  const std::string message(4 << 20, 'x');  // about 80 s at the reader's pace
  const auto started = std::chrono::steady_clock::now();
  auto sent = sendAllBy(writer.get(), message, "unix test",
                        started + std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;
  // Stopping and joining come before the first ASSERT: its early return would destroy a running
  // std::thread, which ends the program.
  done = true;
  trickle.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "write unix test: resource temporarily unavailable");
  EXPECT_EQ(sent.error().kind, ErrorKind::NetTemporary);
  EXPECT_LT(took, std::chrono::seconds(20)) << "held far past its deadline";
}

}  // namespace
}  // namespace kestrune
