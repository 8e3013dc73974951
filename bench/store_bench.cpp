// The configuration reads the polling loop makes for every event: "syslog.format" (usually
// unset) and "slack.webhook" (a secret, so its key file is consulted too), with the environment
// on; and the counter bump an output makes per record.
#include <benchmark/benchmark.h>

#include "config/store.hpp"
#include "util/metrics.hpp"

namespace kestrune {
namespace {

Store storeWithFile() {
  Store store;
  Value root = Value::ofTable();
  root.table.emplace_back("slack.webhook",
                          Value::ofText("https://hooks.example.net/services/T0/B0/x"));
  root.table.emplace_back("sleep", Value::ofInteger(30));
  store.setFile(root);
  store.setDefault("statefile", Value::ofText("kestrune.state"));
  store.enableEnvironment();
  return store;
}

void BM_ReadUnsetKey(benchmark::State& state) {
  const Store store = storeWithFile();
  for (auto _ : state) benchmark::DoNotOptimize(store.getString("syslog.format"));
}
BENCHMARK(BM_ReadUnsetKey);

void BM_ReadSecretFromFile(benchmark::State& state) {
  const Store store = storeWithFile();
  for (auto _ : state) benchmark::DoNotOptimize(store.getString("slack.webhook"));
}
BENCHMARK(BM_ReadSecretFromFile);

void BM_BumpOutputCounter(benchmark::State& state) {
  auto& counters = outputCounters("bench");
  for (auto _ : state) bump(counters.sent);
  benchmark::DoNotOptimize(counters.sent.load());
}
BENCHMARK(BM_BumpOutputCounter);

}  // namespace
}  // namespace kestrune
