// Splunk posts from its own sender thread, several records a request. A local collector (plain
// HTTP and HTTPS) answers at once; each case queues a block of records and waits until they are
// all posted, once with up to 100 records a request and once with one, to show what batching
// saves.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "outputs/splunk_output.hpp"
#include "support/test_cert.hpp"

namespace kestrune {
namespace {

// A record shaped like a forwarded event: 45 fields of text, integers and booleans.
Record eventRecord() {
  Record r;
  r.level = Level::Info;
  r.message = "Client 3c:22:fb:91:0a:7e associated with an unauthorized access point";
  for (int i = 0; i < 45; ++i) {
    const std::string key = "field_" + std::to_string(i);
    if (i % 5 == 0) {
      r.fields.set(key, std::int64_t{i * 1000});
    } else if (i % 7 == 0) {
      r.fields.set(key, i % 2 == 0);
    } else {
      r.fields.set(key, std::string("value <") + std::to_string(i) + "> of an event field");
    }
  }
  r.time = TimeValue{1629447330, 120000000, ZoneKind::Utc, 0};
  r.monotonic = std::chrono::seconds(12);
  return r;
}

template <class Server>
class Collector {
 public:
  template <class... Args>
  explicit Collector(Args&&... args) : server_(std::forward<Args>(args)...) {
    // Without it the collector's answer waits on the client's delayed acknowledgement (~40 ms).
    server_.set_tcp_nodelay(true);
    server_.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"text":"Success","code":0})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
  }
  ~Collector() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Server server_;
  std::thread thread_;
  int port_ = 0;
};

SplunkSettings settingsFor(const std::string& scheme, int port) {
  SplunkSettings s;
  s.url = scheme + "://127.0.0.1:" + std::to_string(port) + "/services/collector/event";
  s.token = "bench-token";
  s.envelope = {"bench-host", "tolvane", "_json", "history"};
  return s;
}

void post(benchmark::State& state, SplunkSettings settings) {
  constexpr int kBlock = 1000;
  const Record record = eventRecord();
  settings.batch_records = static_cast<std::size_t>(state.range(0));
  OutputCounters counters;
  auto made = makeSplunkOutput(settings, OutputEnv{.name = "splunk", .counters = &counters});
  Hook& output = **made;
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) output.fire(record);
    if (!output.flush(std::chrono::minutes(1)) || counters.failed > 0) {
      state.SkipWithError("post failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_SplunkHttp(benchmark::State& state) {
  Collector<httplib::Server> collector;
  post(state, settingsFor("http", collector.port()));
}
BENCHMARK(BM_SplunkHttp)->ArgName("batch")->Arg(100)->Arg(1)->UseRealTime();

void BM_SplunkHttps(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "kestrune-splunk-bench";
  std::filesystem::create_directories(folder);
  const auto cert = testing::makeTestCert(folder);
  ::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
  {
    Collector<httplib::SSLServer> collector(cert.cert.c_str(), cert.key.c_str());
    post(state, settingsFor("https", collector.port()));
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SplunkHttps)->ArgName("batch")->Arg(100)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace kestrune
