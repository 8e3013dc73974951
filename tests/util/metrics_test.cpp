/*
 * Checks the metrics registry through its Prometheus text and its health answer. Counters are
 * reached by reference through output() and raised with bump(). The current time is passed in as
 * nanoseconds, so the tests pick it and need not wait.
 */
#include "util/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrune {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(Metrics, OutputCountersAreOnePerNameAndShowWithTheirLabel) {
  MetricsRegistry registry;
  auto& syslog = registry.output("syslog");
  // The same address proves that the second call found the first one's counters; two sets under
  // one name would split the totals.
  EXPECT_EQ(&syslog, &registry.output("syslog"));
  auto& splunk = registry.output("splunk");
  // Bumped from several threads at once, as sender threads do.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) bump(syslog.sent);
    });
  }
  // Destroying a jthread joins it, so all 4 * 1000 bumps are done before the text is made.
  threads.clear();
  bump(syslog.failed, 2);
  bump(splunk.dropped);
  const std::string text = registry.prometheusText(0);
  for (std::string line : {
           "# TYPE kestrune_output_records_sent_total counter\n",
           "kestrune_output_records_sent_total{output=\"splunk\"} 0\n",
           "kestrune_output_records_sent_total{output=\"syslog\"} 4000\n",
           "kestrune_output_records_failed_total{output=\"syslog\"} 2\n",
           "kestrune_output_records_dropped_total{output=\"splunk\"} 1\n",
           "kestrune_last_successful_poll_timestamp_seconds 0.000\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(text.find("kestrune_position_lag_seconds"), std::string::npos)
      << "no lag before a position is known";
}

TEST(Metrics, HealthyWhileTheLastSuccessfulPollIsWithinTheWindow) {
  MetricsRegistry registry;
  registry.setHealthWindow(std::chrono::seconds(10));
  const std::int64_t now = 1'700'000'000 * kSecond;
  EXPECT_FALSE(registry.healthy(now)) << "no poll has succeeded yet";
  // The window is inclusive: a poll exactly 10 s old still counts, one nanosecond more does not.
  registry.poll().last_success_unix_ns = now - 10 * kSecond;
  EXPECT_TRUE(registry.healthy(now));
  EXPECT_FALSE(registry.healthy(now + 1));
  // The lag is now minus the position, shown in seconds with three decimals.
  registry.poll().position_unix_ns = now - 90 * kSecond;
  EXPECT_NE(registry.prometheusText(now).find("kestrune_position_lag_seconds 90.000\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrune
