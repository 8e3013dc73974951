// A TCP line receiver for bench/e2e-throughput, reading JSON lines as a Logstash json_lines input
// frames them: listens on a free loopback port, reads every connection it is offered and counts
// the lines, and of them the whole objects (a line that begins with "{" and ends with "}"; a record
// cut or run into another fails that). It writes the port to <port-file> once it listens, and when
// <lines> lines have arrived it prints the lines, the whole objects and the wall-clock time of the
// last line (seconds since the epoch) and exits 0. On SIGTERM or SIGINT it prints what it has and
// exits 1, so a run that lost records says how many arrived.
// Usage: bench_line_sink <lines> <port-file>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;

void requestStop(int) { stop_requested = 1; }

int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Written whole under a temporary name first, so a reader never sees half a number.
bool writePortFile(const std::string& path, int port) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary);
    out << port << '\n';
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// What one connection has shown of the line it is in.
struct Connection {
  int fd;
  bool line_start = true;
  bool line_whole = false;  // so far: begun with "{"
  char last = 0;            // the line's last byte so far; 0 while it is empty
};

struct Counts {
  unsigned long long lines = 0;
  unsigned long long objects = 0;
};

void countLines(Connection& c, const char* p, const char* end, Counts& counts) {
  while (p < end) {
    if (c.line_start) {
      c.line_whole = *p == '{';
      c.last = 0;
      c.line_start = false;
    }
    const auto* feed = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (feed == nullptr) {
      c.last = end[-1];
      return;
    }
    if (feed > p) c.last = feed[-1];
    ++counts.lines;
    if (c.line_whole && c.last == '}') ++counts.objects;
    c.line_start = true;
    p = feed + 1;
  }
}

double wallSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <lines> <port-file>\n", argv[0]);
    return 2;
  }
  const unsigned long long wanted = std::strtoull(argv[1], nullptr, 10);
  struct sigaction action {};
  action.sa_handler = requestStop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  int port = 0;
  const int listener = listenOnLoopback(port);
  if (listener < 0 || !writePortFile(argv[2], port)) {
    std::perror("bench_line_sink: listen");
    return 2;
  }

  // fds[0] is the listener; fds[i] belongs to connections[i - 1].
  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  std::vector<Connection> connections;
  std::vector<char> buffer(1 << 20);
  Counts counts;
  double last_line_at = 0;
  while (counts.lines < wanted && !stop_requested) {
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        const auto before = counts.lines;
        countLines(connections[i - 1], buffer.data(), buffer.data() + got, counts);
        if (counts.lines > before) last_line_at = wallSeconds();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        connections[i - 1].fd = -1;
      }
    }
    std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    if (fds[0].revents & POLLIN) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        fds.push_back({connection, POLLIN, 0});
        connections.push_back({connection});
      }
    }
  }
  std::printf("%llu %llu %.6f\n", counts.lines, counts.objects, last_line_at);
  return counts.lines >= wanted ? 0 : 1;
}
