// Records per second through a logger with the syslog output attached, over TCP and UDP on
// loopback, against a receiver thread in this program that reads and discards. Over TCP each
// record is counted sent when the receiver's TCP acknowledged it; the run checks they all were.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "log/logger.hpp"
#include "outputs/syslog_output.hpp"
#include "outputs/syslog_priority.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

// A loopback socket of the given type that a thread drains until destroyed.
class Receiver {
 public:
  explicit Receiver(int type) : listener_(::socket(AF_INET, type, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int big = 8 << 20;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (type == SOCK_STREAM) ::listen(listener_.get(), 4);
    thread_ = std::thread([this, type] { drain(type); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void drain(int type) {
    UniqueFd conn;
    int fd = listener_.get();
    std::string buf(1 << 16, '\0');
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      if (type == SOCK_STREAM && !conn) {
        conn.reset(::accept(listener_.get(), nullptr, nullptr));
        fd = conn.get();
        continue;
      }
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) bytes_ += static_cast<std::uint64_t>(n);
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

// An event's field map: 45 keys of realistic length, a few integers and booleans.
Fields eventFields() {
  Fields f;
  f.set("id", std::string("https://console.quillon.cloud/events/view/6f1c2a9e-100042"));
  f.set("severity", std::int64_t{7});
  f.set("source", std::string("wifi"));
  f.set("identifier", std::string("ROGUE_AP_ASSOCIATION"));
  f.set("detail", std::string("Client 3a:1f:09:4c:be:22 associated with an unauthorized access "
                              "point | policy=3"));
  f.set("timestamp", std::string("2021-06-01T12:15:05.123456+02:00"));
  f.set("client_label", std::string(""));
  f.set("managed", false);
  for (int i = static_cast<int>(f.size()); i < 45; ++i) {
    f.set("field_" + std::to_string(i), std::string("value-") + std::to_string(i * 7919));
  }
  return f;
}

void runThroughLogger(benchmark::State& state, int type, const char* network) {
  Receiver receiver(type);
  Logger log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  log.setTextFormat(TextSettings::eventLog());
  SyslogSettings options;
  options.target.network = network;
  options.target.address = "127.0.0.1:" + std::to_string(receiver.port());
  options.priority = toPriority("LOG_LOCAL5");
  options.tag = "/usr/local/bin/kestrune";
  options.format_line = [&l = log](const Record& r, std::string& out) {
    l.formatLine(r, out);
  };
  OutputCounters counters;
  auto hook =
      makeSyslogOutput(std::move(options), OutputEnv{.name = "syslog", .counters = &counters});
  if (!hook) {
    state.SkipWithError(hook.error().message.c_str());
    return;
  }
  log.addHook(std::move(*hook));
  Fields fields = eventFields();
  std::string message = "Unauthorized association detected at site 17";
  for (auto _ : state) {
    log.logLent(Level::Info, message, fields);
  }
  state.SetItemsProcessed(state.iterations());
  // Over TCP a record counts sent once the receiver's TCP has acknowledged it: wait for the last.
  log.flushHooks(std::chrono::seconds(30));
  state.counters["received_MB"] = static_cast<double>(receiver.bytes()) / 1e6;
  state.counters["sent"] = static_cast<double>(counters.sent.load());
  if (counters.sent.load() != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("not every record was counted sent");
  }
}

void BM_SyslogTcpRecords(benchmark::State& state) { runThroughLogger(state, SOCK_STREAM, "tcp"); }
void BM_SyslogUdpRecords(benchmark::State& state) { runThroughLogger(state, SOCK_DGRAM, "udp"); }

BENCHMARK(BM_SyslogTcpRecords)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SyslogUdpRecords)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace kestrune
