// A TCP line receiver for bench/e2e-throughput: listens on a free loopback port, reads every
// connection it is offered and counts the line feeds. It writes the port to <port-file> once it
// listens, and when <lines> lines have arrived it prints the count and the wall-clock time of the
// last one (seconds since the epoch) and exits 0. On SIGTERM or SIGINT it prints what it has and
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

  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  std::vector<char> buffer(1 << 20);
  unsigned long long lines = 0;
  double last_line_at = 0;
  while (lines < wanted && !stop_requested) {
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) fds.push_back({connection, POLLIN, 0});
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        const auto feeds = std::count(buffer.begin(), buffer.begin() + got, '\n');
        if (feeds > 0) {
          lines += static_cast<unsigned long long>(feeds);
          last_line_at = wallSeconds();
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // removed below, after the loop over the slots
      }
    }
    std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
  }
  std::printf("%llu %.6f\n", lines, last_line_at);
  return lines >= wanted ? 0 : 1;
}
