// Events through the event log to a Logstash input over TCP on loopback: the event log's own line
// (to /dev/null), the Logstash JSON line, the queue, the sender thread and the socket, until the
// receiver has read every line.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/records.hpp"
#include "log/logger.hpp"
#include "outputs/logstash_output.hpp"
#include "render/console_link.hpp"
#include "render/field_map.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

// Times the whole path of a record from the logging call to a TCP reader on loopback. The
// benchmark thread logs a block of kBatch records, then sleeps until the receiver's own thread has
// counted their newlines, and then flushes the hooks so that the counters are settled before the
// next block. Line counts, logged records and counters all run on across iterations and are never
// reset, so every comparison is between running totals. The receiver must exist before the output,
// which needs its address, and must outlive it.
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
      // Adding 10 keeps the last group at two digits: i = 88 gives 98 and i = 90 starts again at
      // 10.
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

// A TCP input on loopback that reads and counts lines.
class CountingReceiver {
 public:
  CountingReceiver() {
    // The port stays zero, so bind picks a free one; getsockname below writes the chosen port back
    // into this structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and port_ is set. A client that connects before
    // the thread reaches accept waits in the backlog.
    thread_ = std::thread([this] { run(); });
  }
  // Shutting the listener down wakes a thread still blocked in accept, as when no output was
  // opened. A thread already in recv ends only when the peer closes, so the client must be gone
  // first or join blocks.
  ~CountingReceiver() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Takes a total since construction, not a count for one block. It also returns once the
  // connection has ended, so a return alone does not prove that the lines arrived.
  void waitFor(std::size_t lines) {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return lines_ >= lines || closed_; });
  }

 private:
  void run() {
    UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    std::vector<char> buf(1 << 18);
    for (;;) {
      // Without a connection n is 0, which takes the same way out as a closed one and releases any
      // waiter. The lock is taken after recv, so waitFor is not held up while the socket is idle.
      const ssize_t n = conn ? ::recv(conn.get(), buf.data(), buf.size(), 0) : 0;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        closed_ = true;
        arrived_.notify_all();
        return;
      }
      // Counting newlines needs no memory of earlier reads: a line split over two reads counts
      // once, when its end arrives.
      lines_ += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
      arrived_.notify_all();
    }
  }

  UniqueFd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::size_t lines_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

void BM_LogstashTcpThroughEventLog(benchmark::State& state) {
  auto records = makeRecords();
  CountingReceiver receiver;
  OutputCounters counters;
  auto opened = makeLogstashOutput({.address = receiver.address(), .name = "zazovaridivav"},
                                   {.name = "logstash", .counters = &counters});
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Logger logger(devnull.get());
  logger.setTextFormat(TextSettings::eventLog());
  logger.addHook(std::move(*opened));

  std::size_t logged = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto& [summary, fields] = records[logged % records.size()];
      logger.logLent(Level::Info, summary, fields);
      ++logged;
    }
    // Dropped records never reach the receiver: with 20000 logged and 5 dropped, it waits for
    // 19995 lines.
    receiver.waitFor(logged - counters.dropped.load());
    // A record counts sent once the receiver's TCP has acknowledged it.
    logger.flushHooks(std::chrono::seconds(30));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(logged));
  state.counters["dropped"] = static_cast<double>(counters.dropped.load());
  state.counters["sent"] = static_cast<double>(counters.sent.load());
  // Each record has to end in exactly one of the two counters; otherwise the run is reported as an
  // error.
  if (counters.sent.load() + counters.dropped.load() != logged) {
    state.SkipWithError("not every record was counted sent or dropped");
  }
}
// The sender and the receiver work on other threads while this one waits, so its CPU time alone
// would understate the cost.
BENCHMARK(BM_LogstashTcpThroughEventLog)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrune
