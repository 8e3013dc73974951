// Events through the event log to librdkafka's mock cluster (three brokers, in this process) with
// lz4: the event log's own line (to /dev/null), the JSON line, librdkafka's queue, its batching and
// compression, until every message is acknowledged. "cpu_us_per_record" is the process's CPU time
// per record, the mock brokers' included (an upper bound for kestrune's own);
// "logging_cpu_us_per_record" is the logging thread's alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <ctime>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "log/logger.hpp"
#include "mock_cluster.hpp"
#include "outputs/kafka_output.hpp"
#include "render/console_link.hpp"
#include "render/field_map.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

constexpr int kBatch = 10000;

// Events of the four kinds with realistic lengths, as field maps ready to log.
std::vector<std::pair<std::string, Fields>> makeRecords() {
  std::vector<std::pair<std::string, Fields>> out;
  for (int i = 0; i < 1000; ++i) {
    Event e;
    e.Id = "6f1c2a9e-" + std::to_string(100000 + i);
    e.Detail =
        "Client associated with an unauthorized access point | policy=" + std::to_string(i % 7);
    e.Identifier = "ROGUE_AP_ASSOCIATION";
    e.Severity = static_cast<std::int8_t>(1 + i % 10);
    e.Source = i % 2 ? "wifi" : "bluetooth";
    e.Summary = "Unauthorized association detected at site " + std::to_string(i % 40);
    e.Timestamp = "2021-06-01T12:10:05.123456+02:00";
    e.SensorId = "sensor-" + std::to_string(i % 64);
    e.SensorName = "Building 4, floor " + std::to_string(i % 9);
    if (i % 2 == 0) {
      e.ClientId = "client-" + std::to_string(i);
      e.ClientMAC = "a4:83:e7:12:34:" + std::to_string(10 + i % 90);
      e.ClientLabel = "laptop of user " + std::to_string(i % 300);
      e.ClientGroupName = "Engineering";
      e.ClientTagVendor = "Apple, Inc.";
    } else {
      e.APId = "ap-" + std::to_string(i % 500);
      e.BSSID = "00:11:22:33:44:" + std::to_string(10 + i % 90);
      e.ESSID = "corp-guest";
      e.APTagVendor = "Ubiquiti";
    }
    out.emplace_back(e.Summary, buildField(e, consoleLink(e.Id)));
  }
  return out;
}

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_KafkaLz4ThroughEventLog(benchmark::State& state) {
  auto records = makeRecords();
  auto cluster = kafkamock::MockCluster::start(3, "events", 3);
  if (!cluster) {
    state.SkipWithError(cluster.error().message.c_str());
    return;
  }
  OutputCounters counters;
  KafkaSettings settings;
  settings.brokers = (*cluster)->bootstraps();
  settings.topic = "events";
  settings.compression = "lz4";
  auto opened = makeKafkaOutput(std::move(settings), {.name = "kafka", .counters = &counters});
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  Hook* output = opened->get();
  UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Logger logger(devnull.get());
  // Text event log lines: the output formats the JSON line itself; JSON lines: it reuses the line.
  if (state.range(0) == 0) {
    logger.setTextFormat(TextSettings::eventLog());
  } else {
    logger.setJsonFormat();
  }
  logger.addHook(std::move(*opened));

  std::size_t logged = 0;
  const double cpu_start = processCpuSeconds();
  const double thread_start = threadCpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto& [summary, fields] = records[logged % records.size()];
      logger.logLent(Level::Info, summary, fields);
      ++logged;
    }
    output->flush(std::chrono::seconds(60));
  }
  const double per_record = 1e6 / static_cast<double>(logged);
  state.SetItemsProcessed(static_cast<std::int64_t>(logged));
  state.counters["cpu_us_per_record"] = (processCpuSeconds() - cpu_start) * per_record;
  state.counters["logging_cpu_us_per_record"] = (threadCpuSeconds() - thread_start) * per_record;
  state.counters["sent"] = static_cast<double>(counters.sent.load());
  state.counters["failed"] = static_cast<double>(counters.failed.load());
}
BENCHMARK(BM_KafkaLz4ThroughEventLog)
    ->ArgName("json_event_log")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kestrune
