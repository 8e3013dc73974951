#include "run/metrics_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "run/http_head.hpp"
#include "support/wait_until.hpp"
#include "util/metrics.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Descriptors this process holds: both ends of every loopback connection count.
long openDescriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(MetricsServer, ServesTheRegistryOnTheBoundPort) {
  MetricsRegistry registry;
  bump(registry.output("gelf").dropped, 3);
  auto server = MetricsServer::start("127.0.0.1:0", registry);
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_GT((*server)->port(), 0);
  EXPECT_EQ((*server)->address(), "127.0.0.1:" + std::to_string((*server)->port()));

  httplib::Client client("127.0.0.1", (*server)->port());
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("kestrune_output_records_dropped_total{output=\"gelf\"} 3\n"),
            std::string::npos);
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503) << "no poll has succeeded yet";
  registry.poll().last_success_unix_ns = unixNowNs();
  health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto other = client.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(MetricsServer, AddressesThatCannotServeAreErrors) {
  MetricsRegistry registry;
  auto busy = MetricsServer::start("127.0.0.1:0", registry);
  ASSERT_TRUE(busy);
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "metrics.listen: "},
      {"127.0.0.1:http", "metrics.listen: bad port \"http\""},
      {"127.0.0.1:65536", "metrics.listen: bad port \"65536\""},
      {"127.0.0.1:" + std::to_string((*busy)->port()),
       "cannot listen for metrics on 127.0.0.1:" + std::to_string((*busy)->port())},
  };
  for (const auto& [listen, want] : cases) {
    auto server = MetricsServer::start(listen, registry);
    ASSERT_FALSE(server) << listen;
    EXPECT_TRUE(server.error().message.starts_with(want)) << server.error().message;
  }
}

// Idle clients must never take descriptors the loop needs: however many connect, the listener
// holds a handful of connections, and it still serves once they are gone.
TEST(MetricsServer, IdleClientsHoldOnlyAFewDescriptors) {
  MetricsRegistry registry;
  auto server = MetricsServer::start("127.0.0.1:0", registry);
  ASSERT_TRUE(server) << server.error().message;
  const auto open_before = openDescriptors();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>((*server)->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 300; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);  // EINPROGRESS
    idle.push_back(std::move(fd));
  }
  // Give the accept loop its chance to take more than it should.
  waitUntil([&] { return openDescriptors() - open_before > 300 + 16; }, 2s);
  EXPECT_LE(openDescriptors() - open_before, 300 + 8)
      << "the listener holds more than its workers and waiting list";
  idle.clear();
  httplib::Client client("127.0.0.1", (*server)->port());
  client.set_read_timeout(20, 0);
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics) << "the listener serves again once the idle clients are gone";
  EXPECT_EQ(metrics->status, 200);
}

// A request head as a client sends it, read from the other end of a socket pair.
HttpHead headOf(const std::string& sent, const HttpHeadLimits& limits = {}) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd ours(ends[0]), theirs(ends[1]);
  std::thread client([&] {
    (void)!::send(theirs.get(), sent.data(), sent.size(), MSG_NOSIGNAL);
    ::shutdown(theirs.get(), SHUT_WR);
  });
  HttpHead head = readHttpHead(ours.get(), limits);
  ours.reset();  // a client still sending meets a closed socket
  client.join();
  return head;
}

TEST(HttpHead, ReadsTheRequestLineAndRefusesWhatPassesTheLimits) {
  const std::string line(8192 - std::string_view("GET / HTTP/1.1").size(), 'a');
  struct Case {
    std::string sent;
    int refusal;
    std::string method = "", path = "";
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET", "/metrics"},
      {"HEAD /healthz?verbose=1 HTTP/1.0\n\n", 0, "HEAD", "/healthz"},
      {"\r\nGET /metrics HTTP/1.1\r\n\r\nbody never read", 0, "GET", "/metrics"},
      // The limits are the line's bytes without its line break.
      {"GET /" + line + " HTTP/1.1\r\n\r\n", 0, "GET", "/" + line},
      {"GET /a" + line + " HTTP/1.1\r\n\r\n", 414},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(8192 - 3, 'h') + "\r\n\r\n", 0, "GET",
       "/metrics"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(8192 - 2, 'h') + "\r\n\r\n", 431},
      {"GET /metrics HTTP/1.1\r\n" +
           [] {
             std::string many;
             while (many.size() <= 64 * 1024) many += "X: " + std::string(1000, 'h') + "\r\n";
             return many;
           }() +
           "\r\n",
       431},
      {"GET metrics HTTP/1.1\r\n\r\n", 400},
      {"GET /metrics\r\n\r\n", 400},
      {"GET /metrics HTTP/2.0\r\n\r\n", 400},
      {"G(T /metrics HTTP/1.1\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\n", -1},  // the client left before the head's end
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 60));
    const HttpHead head = headOf(c.sent);
    EXPECT_EQ(head.refusal, c.refusal);
    if (c.refusal == 0) {
      EXPECT_EQ(head.method, c.method);
      EXPECT_EQ(head.path, c.path);
    }
  }
}

TEST(HttpHead, AClientTooSlowForTheHeadIsRefused) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd ours(ends[0]), theirs(ends[1]);
  ASSERT_EQ(::send(theirs.get(), "GET /metrics HT", 15, 0), 15);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(readHttpHead(ours.get(), {.time = 50ms}).refusal, 408);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

// The process's resident peak (VmHWM) in KiB.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What one hostile client got: the answer's bytes, whether the connection ended, and how much it
// had sent when the answer came.
struct Attack {
  std::string prefix;
  std::string answer;
  bool closed = false;
  std::size_t sent = 0;
  std::size_t sent_at_answer = 0;
  UniqueFd fd;
};

// Clients that each send their prefix and then up to `total` bytes of filler, all at once from one
// thread, reading whatever comes back, until every connection has ended or the limit passed.
void runAttacks(std::vector<Attack>& attacks, int port, std::size_t total,
                std::chrono::seconds limit) {
  static const std::string filler(1 << 20, 'a');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (Attack& a : attacks) {
    a.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(a.fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);  // EINPROGRESS
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<Attack*> of;
    for (Attack& a : attacks) {
      if (a.closed) continue;
      const bool more = a.sent < a.prefix.size() + total;
      waiting.push_back({a.fd.get(), static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0});
      of.push_back(&a);
    }
    if (waiting.empty() || std::chrono::steady_clock::now() > deadline) return;
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Attack& a = *of[i];
      if (waiting[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(a.fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
          if (a.answer.empty()) a.sent_at_answer = a.sent;
          a.answer.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          a.closed = true;
          continue;
        }
      }
      if (waiting[i].revents & POLLOUT) {
        const std::string_view next =
            a.sent < a.prefix.size()
                ? std::string_view(a.prefix).substr(a.sent)
                : std::string_view(filler).substr(
                      0, std::min(filler.size(), a.prefix.size() + total - a.sent));
        const ssize_t n = ::send(a.fd.get(), next.data(), next.size(), MSG_NOSIGNAL);
        if (n > 0) a.sent += static_cast<std::size_t>(n);
      }
    }
  }
}

// Hostile clients send heads without end (a request line, a header line, endless headers, a body
// nobody asked for): each is answered as soon as its limit is passed and closed, the process holds
// no more than its buffers, and scrapes are served again at once.
// The attack's clients run as threads of this process: a few MiB covers their stacks and the
// listener's buffers. AddressSanitizer gives every thread a larger stack and keeps freed memory in
// quarantine, so its runs get more room; 32 request lines of 64 MiB would still pass it many
// times over.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kAllowedGrowthKiB = 16 * 1024;
#else
constexpr long kAllowedGrowthKiB = 4 * 1024;
#endif

TEST(MetricsServer, HugeRequestHeadsAreRefusedEarlyWithoutTakingMemory) {
  MetricsRegistry registry;
  auto server = MetricsServer::start("127.0.0.1:0", registry);
  ASSERT_TRUE(server) << server.error().message;
  const struct {
    std::string prefix;
    std::string status;
  } kinds[] = {
      {"GET /metrics?", "HTTP/1.1 414 "},
      {"GET /metrics HTTP/1.1\r\nX-Long: ", "HTTP/1.1 431 "},
      {"GET /metrics HTTP/1.1\r\n" +
           [] {
             std::string many;
             for (int i = 0; i < 200; ++i)
               many += "X-" + std::to_string(i) + ": " + std::string(500, 'h') + "\r\n";
             return many;
           }(),
       "HTTP/1.1 431 "},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n", "HTTP/1.1 405 "},
  };
  constexpr std::size_t kClients = 32;
  constexpr std::size_t kBytes = 64u << 20;
  std::vector<Attack> attacks(kClients);
  for (std::size_t i = 0; i < kClients; ++i) attacks[i].prefix = kinds[i % std::size(kinds)].prefix;

  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;  // VmHWM starts again from the current size
    ASSERT_TRUE(reset.good()) << "cannot reset the peak memory mark";
  }
  const long before = peakKiB();
  runAttacks(attacks, (*server)->port(), kBytes, 60s);
  const long grown = peakKiB() - before;

  for (std::size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const Attack& a = attacks[i];
    EXPECT_TRUE(a.answer.starts_with(kinds[i % std::size(kinds)].status)) << a.answer;
    EXPECT_NE(a.answer.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(a.closed) << "the listener closes the connection";
    EXPECT_LT(a.sent_at_answer, kBytes / 4) << "answered when the limit was passed, not at the end";
  }
  RecordProperty("peak_growth_kib", std::to_string(grown));
  EXPECT_LE(grown, kAllowedGrowthKiB) << "KiB of peak memory for " << kClients << " clients";

  httplib::Client client("127.0.0.1", (*server)->port());
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics) << "served again at once";
  EXPECT_EQ(metrics->status, 200);
  auto head = client.Head("/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 503);
  EXPECT_EQ(head->get_header_value("Content-Length"), "26");
  EXPECT_EQ(head->body, "");
}

}  // namespace
}  // namespace kestrune
