/*
 * Provides the receiving end of a syslog connection, and a way to read what this process writes to
 * standard error. A SyslogReceiver is made by tcp() or unixSocket(); a stream one needs accept()
 * before readLines(), while a datagram one is read directly from listener_. Waits go through
 * readable(), which turns a limit into a poll on one descriptor. Failures while setting up throw,
 * whereas a limit that passes gives false or what has arrived so far.
 */
#include "syslog_receivers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kestrune::testing {
namespace {

// Callers chain their system calls with &&, so the chain stops at the first failure and errno
// still belongs to it.
void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("syslog receiver: ") + what + ": " + strerror(errno));
}

// Takes a deadline, not a duration, so that repeated calls share one limit. A deadline 5 ms past
// gives -5, raised to 0: poll would take a negative timeout as "wait forever".
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1;
}

}  // namespace

SyslogReceiver SyslogReceiver::tcp(const std::string& loopback) {
  SyslogReceiver r;
  sockaddr_storage ss{};
  socklen_t len;
  if (loopback.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, loopback.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, loopback.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  r.listener_.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port was left 0, so bind picks a free one and getsockname writes it back into ss.
  check(r.listener_ && ::bind(r.listener_.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
            ::listen(r.listener_.get(), 8) == 0 &&
            ::getsockname(r.listener_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0,
        "tcp listener");
  r.port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return r;
}

SyslogReceiver SyslogReceiver::unixSocket(int type, const std::filesystem::path& path) {
  SyslogReceiver r;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the field, which was zeroed, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  r.listener_.reset(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  check(r.listener_ &&
            ::bind(r.listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
        "unix socket");
  // A datagram socket has no connections to listen for.
  if (type == SOCK_STREAM) check(::listen(r.listener_.get(), 8) == 0, "listen");
  return r;
}

bool SyslogReceiver::accept(std::chrono::milliseconds limit) {
  if (!readable(listener_.get(), std::chrono::steady_clock::now() + limit)) return false;
  conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return static_cast<bool>(conn_);
}

bool SyslogReceiver::acceptFd(std::chrono::milliseconds limit, int& fd) {
  if (!accept(limit)) return false;
  // Gives up ownership; otherwise the receiver would close the caller's descriptor later.
  fd = conn_.release();
  return true;
}

std::string SyslogReceiver::readDatagram(std::chrono::milliseconds limit) {
  if (!readable(listener_.get(), std::chrono::steady_clock::now() + limit)) return {};
  std::string buf(65536, '\0');
  const ssize_t n = ::recv(listener_.get(), buf.data(), buf.size(), 0);
  // An error becomes an empty string, the same as a limit that passed.
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

std::string SyslogReceiver::readLines(std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char c;
  // One byte at a time, so nothing beyond the nth line feed is consumed: with "a\nb\n" waiting, n
  // = 1 returns "a\n" and the next call starts at "b". A close by the peer ends the loop early.
  while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < n &&
         readable(conn_.get(), deadline) && ::recv(conn_.get(), &c, 1, 0) == 1) {
    out.push_back(c);
  }
  return out;
}

StderrCapture::StderrCapture() {
  // Sends what is still buffered to the old target before the switch.
  std::fflush(stderr);
  char name[] = "/tmp/kestrune-stderr-XXXXXX";
  file_.reset(::mkstemp(name));
  check(static_cast<bool>(file_), "stderr file");
  ::unlink(name);
  saved_.reset(::dup(STDERR_FILENO));
  ::dup2(file_.get(), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  // Must come before the descriptor is put back, or buffered text would miss the file.
  std::fflush(stderr);
  ::dup2(saved_.get(), STDERR_FILENO);
}

std::string StderrCapture::text() const {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // Reads at its own offset: the file's position is shared with standard error after dup2, and a
    // plain read would move where the next write lands.
    const ssize_t n = ::pread(file_.get(), buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace kestrune::testing
