// The event list call's own cost: one request over loopback, the answer read into memory and
// decoded into Events. Compare with decode_bench to see what the transfer adds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "api/api_call.hpp"
#include "util/unique_fd.hpp"

namespace {

// Prepares one complete HTTP answer, gives it to a server thread on a loopback port and calls that
// server repeatedly from the benchmark thread. The answer is built before the timed loop, so an
// iteration pays for a new client, the transfer and the decoding, but not for making the JSON. The
// server lives as long as the benchmark function, and its destructor ends the thread.
std::string answerOf(int events) {
  const std::string one =
      R"({"id":"07ee434f-dfdc-b482-c8b1-e685c7b5da6a","detail":"A corporate client was seen )"
      R"(associated with a foreign network near HQ-Lobby.","identifier":"CLIENT_MISASSOCIATION",)"
      R"("severity":4,"source":"client","summary":"Client connected to an unauthorized access )"
      R"(point","timestamp":"2026-01-01T00:00:00.000Z","sensor_id":"sensor-4","sensor_name":)"
      R"("Zürich Office","client_id":"client-1375","client_mac":"c4:dc:23:16:ab:0b",)"
      R"("client_label":"","client_risk_level":98,"client_group":1,"client_group_name":)"
      R"("Employees","client_tag_device":"Laptop","client_tag_vendor":"Huawei",)"
      R"("client_tag_product":"Huawei Laptop","client_tag_location":"Floor 2",)"
      R"("client_market":"Enterprise"})";
  std::string body = R"({"status":"success","data":{"events":[)";
  for (int i = 0; i < events; ++i) {
    // The comma precedes each record but the first, so 0 events leave an empty array.
    if (i) body.push_back(',');
    body += one;
  }
  body += "]}}";
  // Content-Length counts bytes, so the ü of the sensor name adds two in UTF-8.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Answers every connection with the same bytes, then closes it.
class CannedServer {
 public:
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    fd_.reset(socket(AF_INET, SOCK_STREAM, 0));
    // Port 0 lets the kernel choose a free port, which getsockname then reports for url(). The
    // thread starts last, when the socket already listens and port_ is set.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_.get(), 16);
    socklen_t len = sizeof addr;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    // On Linux this wakes a blocked accept, which then fails and ends serve(). The join must
    // finish before the members that the thread uses are destroyed.
    shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/events"; }

 private:
  void serve() {
    while (!stop_) {
      const kestrune::UniqueFd conn(accept(fd_.get(), nullptr, nullptr));
      if (!conn) return;
      const int c = conn.get();
      // Headers and body may arrive in separate reads, so both ends are awaited. Closing a socket
      // with unread input can reset the connection and cost the client its answer.
      std::string request;
      char buf[4096];
      // The request is small: its headers and its body of 2 bytes.
      while (request.find("\r\n\r\n") == std::string::npos || !request.ends_with("{}")) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // A write may take only part of the answer; the next one resumes at the first unsent byte.
      for (std::size_t at = 0; at < response_.size();) {
        const ssize_t n = write(c, response_.data() + at, response_.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
  }

  std::string response_;
  kestrune::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_EventListCall(benchmark::State& state) {
  const auto events = static_cast<int>(state.range(0));
  const std::string response = answerOf(events);
  CannedServer server(response);
  const std::string url = server.url();
  for (auto _ : state) {
    kestrune::ApiClient client;
    int handed = 0;
    auto reply = kestrune::callForEvents(client, url, "{}", [&](const kestrune::Event& e) {
      benchmark::DoNotOptimize(e.Id.data());
      // True for each event, as the count is at least 1 after the increment.
      return ++handed > 0;
    });
    // The count is checked too, so an answer decoded only in part is not timed as a success.
    if (!reply || handed != events) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.size()));
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_EventListCall)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
