#include "run/metrics_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <vector>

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

}  // namespace
}  // namespace kestrune
