// Splunk posts one request per record on the logging thread, so its cost per record bounds the
// event rate while it is attached. A local collector (plain HTTP and HTTPS) answers at once;
// each case runs once with the connection kept between records and once with a new one per
// record, to show what keeping it saves.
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

void post(benchmark::State& state, const SplunkSettings& settings, bool keep_connection) {
  const Record record = eventRecord();
  auto kept = std::make_unique<SplunkOutput>(settings, OutputEnv{.name = "splunk"});
  for (auto _ : state) {
    // A fresh output has a fresh handle, hence a fresh connection (and TLS handshake).
    auto fresh = keep_connection
                     ? nullptr
                     : std::make_unique<SplunkOutput>(settings, OutputEnv{.name = "splunk"});
    SplunkOutput& output = keep_connection ? *kept : *fresh;
    if (output.fire(record).failed()) {
      state.SkipWithError("post failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SplunkHttp(benchmark::State& state) {
  Collector<httplib::Server> collector;
  post(state, settingsFor("http", collector.port()), state.range(0) == 1);
}
BENCHMARK(BM_SplunkHttp)->ArgName("keep")->Arg(1)->Arg(0)->UseRealTime();

void BM_SplunkHttps(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "kestrune-splunk-bench";
  std::filesystem::create_directories(folder);
  const auto cert = testing::makeTestCert(folder);
  ::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
  {
    Collector<httplib::SSLServer> collector(cert.cert.c_str(), cert.key.c_str());
    post(state, settingsFor("https", collector.port()), state.range(0) == 1);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SplunkHttps)->ArgName("keep")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace kestrune
