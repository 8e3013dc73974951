// Records through the event log with the Graylog output attached, to a UDP receiver on
// loopback: render, queue, gzip where the message is larger than a datagram, chunk and send,
// drained at the end of each run; and one record's JSON and payload alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "api/records.hpp"
#include "log/logger.hpp"
#include "outputs/gelf_chunks.hpp"
#include "outputs/gelf_output.hpp"
#include "render/console_link.hpp"
#include "render/field_map.hpp"
#include "util/gzip.hpp"

namespace kestrune {
namespace {

constexpr int kEvents = 1000;

double threadCpuSeconds(pthread_t thread) {
  clockid_t clock;
  timespec now{};
  if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Counts the messages that reach a loopback port: whole datagrams and last chunks.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    wake_ = ::eventfd(0, 0);
    // Room for a stall of a few hundred milliseconds of this thread on a busy machine; beyond
    // the system's limit where the process may (root), within it otherwise.
    const int buffer = 64 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Receiver() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t messages() const { return messages_.load(); }
  // CPU seconds this receiver's thread has used: the process's CPU less this is the sender's.
  double cpuSeconds() { return threadCpuSeconds(thread_.native_handle()); }

 private:
  // Reads in batches and naps when the socket is empty, as a busy server would: a wake-up per
  // datagram would charge the sender for a receiver that shares its two cores.
  void run() {
    constexpr unsigned kBatch = 64;
    std::vector<char> buf(kBatch * 2048);
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> msgs{};
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {buf.data() + i * 2048, 2048};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      const int n = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      for (int m = 0; m < n; ++m) {
        const char* d = static_cast<const char*>(iov[static_cast<unsigned>(m)].iov_base);
        const bool chunk =
            msgs[static_cast<unsigned>(m)].msg_len >= 12 && d[0] == 0x1e && d[1] == 0x0f;
        if (!chunk || static_cast<unsigned char>(d[10]) + 1 == static_cast<unsigned char>(d[11]))
          ++messages_;
      }
      if (n > 0) continue;
      pollfd wake{wake_, POLLIN, 0};
      if (::poll(&wake, 1, 1) > 0) return;
    }
  }
  int fd_, wake_, port_ = 0;
  std::atomic<std::size_t> messages_{0};
  std::thread thread_;
};

// Events shaped like the console's access point and client events.
std::vector<Event> makeEvents() {
  std::vector<Event> events(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    Event& e = events[static_cast<std::size_t>(i)];
    e.Id = "6f1c2a9e-" + std::to_string(100000 + i);
    e.Detail =
        "Client 3c:22:fb:" + std::to_string(10 + i % 89) +
        ":91:0a associated with an unauthorized access point | policy=" + std::to_string(i % 7);
    e.Identifier = "ROGUE_AP_ASSOCIATION";
    e.Severity = static_cast<std::int8_t>(1 + i % 10);
    e.Source = "wifi";
    e.Summary = "Unauthorized association detected at site " + std::to_string(i % 40);
    e.Timestamp = "2021-06-01T12:" + std::to_string(10 + i % 50) + ":05.123456+02:00";
    e.SensorId = "sensor-" + std::to_string(i % 64);
    e.SensorName = "Building 4, floor " + std::to_string(i % 9);
    e.ClientId = "client-" + std::to_string(i);
    e.ClientMAC = "3c:22:fb:" + std::to_string(10 + i % 89) + ":91:0a";
    e.ClientLabel = "laptop of user " + std::to_string(i % 300);
    e.ClientRiskLevel = i % 5;
    e.ClientGroupName = "Engineering";
    e.ClientTagVendor = "Apple, Inc.";
    e.APId = "ap-" + std::to_string(i % 500);
    e.BSSID = "f0:9f:c2:" + std::to_string(10 + i % 89) + ":3e:71";
    e.ESSID = "corp-guest";
    e.APTrustLevel = 2;
    e.APTrustLevelName = "Unknown";
    e.APTagVendor = "Ubiquiti";
  }
  return events;
}

const std::vector<Event>& events() {
  static const std::vector<Event> all = makeEvents();
  return all;
}

// The polling loop's road: field map into a reused map, logged on an event log that writes its
// text lines to /dev/null and has the Graylog output attached.
void throughEventLog(benchmark::State& state, std::size_t summary_bytes) {
  Receiver receiver;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger log(devnull);
  log.setTextFormat(TextSettings::eventLog());
  GelfSettings settings;
  settings.address = receiver.address();
  settings.extra.set("vendor", std::string("Quillon"));
  OutputCounters counters;
  auto output = makeGelfOutput(std::move(settings), {.name = "graylog", .counters = &counters});
  Hook* gelf = output->get();
  log.addHook(std::move(*output));

  // A long summary of varied text makes every message go in chunks.
  std::string filler;
  for (std::size_t i = 0; filler.size() < summary_bytes; ++i)
    filler += std::to_string(i * 2654435761u % 1000003) + (i % 7 ? " " : "\n");

  Fields fields;
  std::string link, summary;
  std::size_t i = 0;
  const double process_start = processCpuSeconds(), receiver_start = receiver.cpuSeconds();
  for (auto _ : state) {
    const Event& e = events()[i++ % kEvents];
    link.clear();
    appendConsoleLink(link, e.Id);
    buildField(e, link, fields);
    summary.assign(e.Summary).append(filler);
    log.logLent(Level::Info, summary, fields);
  }
  if (!gelf->flush(std::chrono::minutes(5))) state.SkipWithError("the sender did not drain");
  state.SetItemsProcessed(state.iterations());
  // The event log's CPU per record on all its threads (logging and sending), the receiver's
  // left out: what the machine's load does not change.
  const double sender_side =
      processCpuSeconds() - process_start - (receiver.cpuSeconds() - receiver_start);
  state.counters["us_cpu_per_record"] = sender_side * 1e6 / static_cast<double>(state.iterations());
  // Datagrams still in the receiver's socket are not lost: give it a moment to count them.
  const std::size_t expected = state.iterations() - counters.failed.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (receiver.messages() < expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  state.counters["lost"] = static_cast<double>(counters.failed.load());
  state.counters["received"] = static_cast<double>(receiver.messages());
  ::close(devnull);
}

void BM_GelfEventLog(benchmark::State& state) { throughEventLog(state, 0); }
void BM_GelfEventLogChunked(benchmark::State& state) { throughEventLog(state, 5000); }
BENCHMARK(BM_GelfEventLog)->UseRealTime()->Iterations(200000);
BENCHMARK(BM_GelfEventLogChunked)->UseRealTime()->Iterations(50000);

// One record's whole GELF cost but the send: the JSON (on the logging thread), the timestamp and
// the payload (on the sender thread): gzip for an event's message, which is larger than one
// datagram, plain JSON for a short application record.
void gelfMessage(benchmark::State& state, const std::vector<Record>& records) {
  GelfFormatter formatter("sensor-host", Fields{{"vendor", std::string("Quillon")}});
  GzipCompressor gzip(1);
  GelfDraft draft;
  std::string message, compressed;
  std::size_t i = 0, in = 0, out = 0;
  for (auto _ : state) {
    formatter.render(records[i++ % records.size()], draft);
    completeGelf(draft, {1700000000, 123000000}, message);
    const auto payload = gelfPayload(message, gzip, compressed);
    if (!payload) state.SkipWithError("gzip failed");
    in += message.size();
    out += payload->size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(in) / static_cast<double>(state.iterations());
  state.counters["wire_bytes"] = static_cast<double>(out) / static_cast<double>(state.iterations());
}

void BM_GelfMessageEvent(benchmark::State& state) {
  std::vector<Record> records(events().size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].message = events()[i].Summary;
    buildField(events()[i], consoleLink(events()[i].Id), records[i].fields);
  }
  gelfMessage(state, records);
}
BENCHMARK(BM_GelfMessageEvent);

void BM_GelfMessageShort(benchmark::State& state) {
  std::vector<Record> records(3);
  records[0].message = "Successfully signed in";
  records[1].message = "3 events received and forwarded to logger";
  records[1].fields.set("count", std::int64_t{3});
  records[2].message = "Can't get events";
  records[2].fields.set("error", Error{"GET /events: 503 Service Unavailable", {}});
  gelfMessage(state, records);
}
BENCHMARK(BM_GelfMessageShort);

// The sender thread's largest cost: typical messages through the reused gzip compressor.
void BM_GelfGzip(benchmark::State& state) {
  GelfFormatter formatter("sensor-host", Fields{{"vendor", std::string("Quillon")}});
  std::vector<std::string> messages;
  for (const Event& e : events()) {
    Record record;
    record.message = e.Summary;
    buildField(e, consoleLink(e.Id), record.fields);
    GelfDraft draft;
    formatter.render(record, draft);
    completeGelf(draft, {1700000000, 123000000}, messages.emplace_back());
  }
  std::string compressed;
  GzipCompressor gzip(1);
  std::size_t i = 0, in = 0, out = 0;
  for (auto _ : state) {
    const std::string& message = messages[i++ % messages.size()];
    if (!gzip.compress(message, compressed)) state.SkipWithError("gzip failed");
    in += message.size();
    out += compressed.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(in));
  state.counters["json_bytes"] = static_cast<double>(in) / static_cast<double>(state.iterations());
  state.counters["gzip_bytes"] = static_cast<double>(out) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GelfGzip);

}  // namespace
}  // namespace kestrune
