#include "run/metrics_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "config/store.hpp"
#include "log/logger.hpp"
#include "report/error_reporter.hpp"
#include "run/http_head.hpp"
#include "util/append_int.hpp"
#include "util/errno_text.hpp"
#include "util/metrics.hpp"
#include "util/net.hpp"
#include "util/sender_pool.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

// Connections the listener holds at most: the ones being served plus the ones waiting for a
// worker, and the one just accepted. Further clients wait in the kernel's backlog, where they
// cost the process no descriptor, so idle clients can never take the ones the loop needs.
constexpr std::size_t kWorkers = 2;
constexpr std::size_t kWaitingConnections = 4;
constexpr int kBacklog = 16;

// Scrapes are rare and short: one request per connection, short time limits.
constexpr std::chrono::seconds kWriteLimit{5};
// After the answer, what the client still sends is read and dropped for a while, so that the
// close does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds kLingerLimit{1};
constexpr std::size_t kLingerBytes = 1 << 20;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

struct Answer {
  int status = 200;
  std::string body;
  std::string_view type = "text/plain";
};

Answer refusalAnswer(int status) {
  switch (status) {
    case 408:
      return {status, "request head not received in time\n"};
    case 414:
      return {status, "request line too long\n"};
    case 431:
      return {status, "request header fields too large\n"};
    default:
      return {400, "malformed request\n"};
  }
}

Answer route(const HttpHead& head, MetricsRegistry& registry) {
  if (head.method != "GET" && head.method != "HEAD") return {405, "only GET and HEAD\n"};
  if (head.path == "/metrics") {
    return {200, registry.prometheusText(unixNowNs()), "text/plain; version=0.0.4"};
  }
  if (head.path == "/healthz") {
    const bool ok = registry.healthy(unixNowNs());
    return {ok ? 200 : 503, ok ? "ok\n" : "no recent successful poll\n"};
  }
  return {404, "not found\n"};
}

// A scraper that went away loses only its own answer: counted every time, said once per distinct
// reason, so that no client can fill the log by hanging up.
void tellAnswerFailure(const Error& error) {
  bump(metrics().listener().answer_failures);
  static std::mutex mutex;
  static std::string last_reason;
  std::lock_guard lock(mutex);
  if (error.message == last_reason) return;
  last_reason = error.message;
  AppLogger().warning("Cannot answer a metrics client", {{"error", error}});
}

void writeAnswer(int fd, const Answer& answer, bool with_body) {
  std::string out = "HTTP/1.1 ";
  appendInt(out, answer.status);
  out += ' ';
  out += reasonPhrase(answer.status);
  out += "\r\nContent-Type: ";
  out += answer.type;
  out += "\r\nContent-Length: ";
  appendInt(out, answer.body.size());
  if (answer.status == 405) out += "\r\nAllow: GET, HEAD";
  out += "\r\nConnection: close\r\n\r\n";
  if (with_body) out += answer.body;
  auto sent = sendAllBy(fd, out, "metrics answer", Clock::now() + kWriteLimit);
  if (!sent) tellAnswerFailure(sent.error());
}

// Half-closes, then reads and drops what the client still sends, a bounded while, until it
// closes its side.
void lingeringClose(UniqueFd fd, int stop_fd) {
  ::shutdown(fd.get(), SHUT_WR);
  const auto deadline = Clock::now() + kLingerLimit;
  char sink[16 * 1024];
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd p[2] = {{fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p[1].revents != 0) return;
    const ssize_t n = ::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n > 0) dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct MetricsServer::Impl {
  explicit Impl(MetricsRegistry& r) : registry(r) {}

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        // Out of descriptors: the client stays in the backlog; try again a little later.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(kRetryAccept);
        continue;
      }
      // Waits while every worker is busy and the waiting list is full: no more is accepted then.
      if (!connections.submit(std::move(connection))) return;
    }
  }

  void serve(UniqueFd& connection) {
    const HttpHead head = readHttpHead(connection.get(), {}, stop.get());
    if (head.refusal < 0) return;  // the client left, or the process is stopping
    const Answer answer = head.refusal != 0 ? refusalAnswer(head.refusal) : route(head, registry);
    writeAnswer(connection.get(), answer, head.method != "HEAD");
    lingeringClose(std::move(connection), stop.get());
  }

  static constexpr std::chrono::milliseconds kRetryAccept{100};

  MetricsRegistry& registry;
  UniqueFd listener;
  UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // readable once the server stops
  SenderPool<UniqueFd> connections{
      {.capacity = kWaitingConnections, .policy = OverflowPolicy::Block, .threads = kWorkers},
      [this](UniqueFd& connection) { serve(connection); }};
  std::thread thread;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);  // wakes every wait of the listener
  impl_->connections.stop();                            // wakes an accept loop waiting for room
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {

// A listening socket on host:port (port 0: a free one), and the port it got.
Result<std::pair<UniqueFd, int>> listenOn(const std::string& host, int port,
                                          std::string_view listen) {
  const std::string what = "cannot listen for metrics on " + std::string(listen);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      rc != 0) {
    return fail(what + ": " + ::gai_strerror(rc));
  }
  int err = 0;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    // Address reuse for a quick restart, but never a port shared with another listener.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), kBacklog) != 0) {
      err = errno;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size);
    const int bound_port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    ::freeaddrinfo(found);
    return std::pair{std::move(fd), bound_port};
  }
  ::freeaddrinfo(found);
  std::string message = what + ": " + errnoText(err);
  if (err == EADDRINUSE) message += " (another process listens there: choose another port)";
  return fail(std::move(message));
}

}  // namespace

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

  auto listening = listenOn(host, port, listen);
  if (!listening) return std::unexpected(listening.error());
  auto impl = std::make_unique<Impl>(registry);
  if (!impl->stop) return fail("cannot listen for metrics: eventfd: " + errnoText(errno));
  impl->listener = std::move(listening->first);
  impl->thread = std::thread([raw = impl.get()] { raw->acceptLoop(); });

  std::unique_ptr<MetricsServer> made(new MetricsServer(std::move(impl)));
  made->port_ = listening->second;
  made->address_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                   std::to_string(made->port_);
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
