#include "run/metrics_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <thread>

#include "config/store.hpp"
#include "log/logger.hpp"
#include "report/error_reporter.hpp"
#include "util/errno_text.hpp"
#include "util/metrics.hpp"
#include "util/net.hpp"
#include "util/sender_pool.hpp"

namespace kestrune {
namespace {

// Connections the listener holds at most: the ones being served plus the ones waiting for a
// worker, and the one just accepted. Further clients wait in the kernel's backlog, where they
// cost the process no descriptor, so idle clients can never take the ones the loop needs.
constexpr std::size_t kWorkers = 2;
constexpr std::size_t kWaitingConnections = 4;

using Job = std::function<void()>;

// httplib's accept loop hands each accepted connection here. Blocking while every worker is busy
// and the waiting list is full stops the loop from accepting more.
class BoundedTaskQueue final : public httplib::TaskQueue {
 public:
  explicit BoundedTaskQueue(SenderPool<Job>& pool) : pool_(pool) {}
  void enqueue(Job job) override {
    // After a stop the job still runs, here: it is what closes the connection.
    if (!pool_.submit(job)) job();
  }
  // The server's owner stops the pool, once, after the server itself.
  void shutdown() override {}

 private:
  SenderPool<Job>& pool_;
};

}  // namespace

struct MetricsServer::Impl {
  SenderPool<Job> connections{
      {.capacity = kWaitingConnections, .policy = OverflowPolicy::Block, .threads = kWorkers},
      [](Job& job) { job(); }};
  httplib::Server server;
  std::thread thread;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
  impl_->server.stop();
  impl_->connections.stop();  // wakes an accept loop waiting for room
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(std::string_view listen,
                                                            MetricsRegistry& registry) {
  auto address = splitHostPort(listen);
  if (!address) return fail("metrics.listen: " + address.error().message);
  int port = -1;
  const auto& p = address->port;
  if (auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535) {
    return fail("metrics.listen: bad port \"" + p + "\"");
  }
  const std::string host = address->host.empty() ? "0.0.0.0" : address->host;

  auto impl = std::make_unique<Impl>();
  auto& server = impl->server;
  // Scrapes are rare and short: few connections at a time, one request each, short time limits.
  server.new_task_queue = [pool = &impl->connections] { return new BoundedTaskQueue(*pool); };
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(2);
  // Address reuse for a quick restart, but never a port shared with another listener.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.prometheusText(unixNowNs()), "text/plain; version=0.0.4");
  });
  server.Get("/healthz", [&registry](const httplib::Request&, httplib::Response& res) {
    const bool ok = registry.healthy(unixNowNs());
    res.status = ok ? 200 : 503;
    res.set_content(ok ? "ok\n" : "no recent successful poll\n", "text/plain");
  });

  int bound = -1;
  errno = 0;  // the bind's own failure (a port in use) is left here; a failed look-up leaves none
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    const int err = errno;
    std::string message = "cannot listen for metrics on " + std::string(listen);
    if (err != 0) message += ": " + errnoText(err);
    if (err == EADDRINUSE) message += " (another process listens there: choose another port)";
    return fail(std::move(message));
  }
  impl->thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() before the loop has begun would be lost, and the join would wait for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<MetricsServer> made(new MetricsServer(std::move(impl)));
  made->port_ = bound;
  made->address_ =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);
  return made;
}

void startMetricsFromConfig(const Store& store) {
  const std::string listen = store.getString("metrics.listen");
  if (listen.empty()) return;
  auto server = MetricsServer::start(listen, metrics());
  if (!server) {
    reporter().capture(server.error());
    AppLogger().error(server.error().message);
    return;
  }
  AppLogger().info("Serving metrics on " + (*server)->address());
  // Lives as long as the process: run never returns.
  static std::unique_ptr<MetricsServer> running;
  running = std::move(*server);
}

}  // namespace kestrune
