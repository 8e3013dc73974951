#include "run/metrics_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "util/metrics.hpp"

namespace kestrune {
namespace {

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

}  // namespace
}  // namespace kestrune
