/*
 * Opens TCP, UDP and Unix sockets and sends over them, returning failures as Error values. dial()
 * splits the address, resolves it and tries each result through connectWithin(); dialUnix() uses
 * the same helper for a path. sendAll() leaves waiting to the socket's own mode and time limits,
 * while sendAllBy() does not block in send and waits in waitWritable() up to a deadline. netFail()
 * adds the errno text and a kind that tells temporary failures from the others.
 */
#include "util/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/append_int.hpp"
#include "util/errno_text.hpp"

namespace kestrune {
namespace {

// Interrupted calls, a shortage of descriptors, full buffers and time-outs may pass by themselves,
// so they are temporary; the rest, such as ECONNREFUSED, is Net.
ErrorKind kindOf(int err) {
  switch (err) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the value differs from EAGAIN, as two equal case labels are an error.
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return ErrorKind::NetTemporary;
    default:
      return ErrorKind::Net;
  }
}

std::unexpected<Error> netFail(std::string what, int err) {
  return fail(what + ": " + errnoText(err), kindOf(err));
}

// Connects fd to addr, waiting at most timeout (0: as long as the system does).
int connectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    while (::connect(fd, addr, len) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  // The socket is non-blocking for the length of the connect, so that poll() can bound the wait.
  // The flags read here are put back at the end, whether or not it connected, and callers get the
  // descriptor in its former mode.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, addr, len) != 0) {
    err = errno;
    // In both cases the connection attempt goes on in the background, and its end shows as the
    // socket becoming writable.
    if (err == EINPROGRESS || err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      while (n < 0 && errno == EINTR);
      if (n == 0) {
        err = ETIMEDOUT;
      } else {
        // Writable says only that the attempt is over. SO_ERROR tells how: it puts 0 into err on
        // success, or the reason, such as ECONNREFUSED.
        socklen_t size = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
}

}  // namespace

Result<Network> parseNetwork(std::string_view name) {
  if (name == "tcp") return Network::Tcp;
  if (name == "tcp4") return Network::Tcp4;
  if (name == "tcp6") return Network::Tcp6;
  if (name == "udp") return Network::Udp;
  if (name == "udp4") return Network::Udp4;
  if (name == "udp6") return Network::Udp6;
  return fail("dial " + std::string(name) + ": unknown network " + std::string(name),
              ErrorKind::Net);
}

bool isStream(Network network) {
  return network == Network::Tcp || network == Network::Tcp4 || network == Network::Tcp6;
}

std::string_view networkName(Network network) {
  switch (network) {
    case Network::Tcp:
      return "tcp";
    case Network::Tcp4:
      return "tcp4";
    case Network::Tcp6:
      return "tcp6";
    case Network::Udp:
      return "udp";
    case Network::Udp4:
      return "udp4";
    case Network::Udp6:
      return "udp6";
  }
  return "tcp";
}

Result<HostPort> splitHostPort(std::string_view address) {
  const auto bad = [&](std::string_view why) {
    return fail("address " + std::string(address) + ": " + std::string(why), ErrorKind::Net);
  };
  HostPort out;
  std::string_view rest;
  // "[::1]:514" gives host "::1" and port "514": the brackets are dropped, and the port's colon
  // must follow the closing one at once.
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    out.host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return bad("missing port in address");
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    out.host = address.substr(0, colon);
    // Refuses an IPv6 address without brackets, where the port cannot be told apart: "::1:514"
    // splits at its last colon, and the host "::1" still has colons.
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
    rest = address.substr(colon);
  }
  // In both branches `rest` begins with the colon, which is cut here. "host:" passes with an empty
  // port.
  out.port = rest.substr(1);
  return out;
}

Result<UniqueFd> dial(Network network, std::string_view address,
                      std::chrono::milliseconds timeout) {
  const std::string what = "dial " + std::string(networkName(network)) + " " + std::string(address);
  auto hp = splitHostPort(address);
  // The message reads "address <address>: <why>". What stands up to the first ": " is cut, as
  // `what` names the address already: "dial tcp myhost: missing port in address".
  if (!hp)
    return fail(what + ": " + hp.error().message.substr(hp.error().message.find(": ") + 2),
                ErrorKind::Net);

  addrinfo hints{};
  hints.ai_socktype = isStream(network) ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  if (network == Network::Tcp4 || network == Network::Udp4) hints.ai_family = AF_INET;
  if (network == Network::Tcp6 || network == Network::Udp6) hints.ai_family = AF_INET6;
  // The port must be a number; a service name such as "http" makes the lookup fail.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // With a null host and no AI_PASSIVE flag, getaddrinfo answers with loopback addresses, so
  // ":514" dials this machine.
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (const int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno; the other codes have a text of their own.
    std::string reason =
        rc == EAI_SYSTEM ? errnoText(errno) : lowerCaseErrorText(::gai_strerror(rc));
    return fail(what + ": lookup " + hp->host + ": " + reason, ErrorKind::Net);
  }
  // Owns the list from here on, so that each return below frees it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  // Reported only if the list has no entry. Otherwise the error of the last address tried is the
  // one returned, and those of earlier addresses are lost.
  int last_err = EADDRNOTAVAIL;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last_err = errno;
      continue;
    }
    last_err = connectWithin(fd.get(), ai->ai_addr, ai->ai_addrlen, timeout);
    if (last_err == 0) return fd;
  }
  return netFail(what, last_err);
}

Result<UniqueFd> dialUnix(int type, const std::string& path) {
  const std::string what =
      std::string("dial ") + (type == SOCK_DGRAM ? "unixgram " : "unix ") + path;
  sockaddr_un addr{};
  // sun_path is a fixed array. Refusing a path of equal size keeps one byte for the ending NUL,
  // which the zeroed addr supplies after the copy.
  if (path.size() >= sizeof addr.sun_path) return fail(what + ": path too long", ErrorKind::Net);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return netFail(what, errno);
  if (const int err = connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                                    std::chrono::milliseconds{0});
      err != 0)
    return netFail(what, err);
  return fd;
}

void setIoTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs, as tv_usec must stay below a million.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<void> sendAll(int fd, std::string_view data, std::string_view what) {
  // The test comes last so that empty data still reaches send() once: on a datagram socket that is
  // an empty datagram.
  do {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return netFail("write " + std::string(what), errno);
    }
    // A stream takes the rest in the next send; a datagram that went short is cut for good. The
    // socket's type is looked up only then, not on every write.
    if (static_cast<std::size_t>(n) < data.size()) {
      int type = 0;
      socklen_t size = sizeof type;
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM)
        return fail("write " + std::string(what) + ": short write", ErrorKind::Net);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  } while (!data.empty());
  return {};
}

bool waitWritable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew each round, so interrupted waits do not stretch the deadline. Rounded up
    // because 0.4 ms cut down to 0 would report a time-out too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Also taken when poll() reports an error or hang-up on the socket; the caller's next send
    // then gets the reason.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the send say what is wrong
  }
}

// Unlike sendAll(), this sends nothing for empty data.
Result<void> sendAllBy(int fd, std::string_view data, std::string_view what,
                       std::chrono::steady_clock::time_point deadline) {
  // Without waiting first: a socket with room takes the record in one send, as it mostly does.
  while (!data.empty()) {
    // MSG_DONTWAIT keeps this call from blocking even on a blocking socket, so waiting happens
    // only in waitWritable(), under the deadline.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return netFail("write " + std::string(what), errno);
    // The deadline is looked at only when the socket is full: data that fits goes out even after
    // it. EAGAIN gives the time-out its temporary kind.
    if (!waitWritable(fd, deadline)) return netFail("write " + std::string(what), EAGAIN);
  }
  return {};
}

int pendingSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
  return err;
}

bool peerClosed(int fd) {
  char byte;
  for (;;) {
    // MSG_PEEK leaves the byte in place for the next real read, so the check takes nothing from
    // the stream.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;  // orderly shutdown by the peer
    if (n > 0) return false;  // the peer sent something; the connection is alive
    if (errno == EINTR) continue;
    // EAGAIN means open but quiet; other errors, such as ECONNRESET, count as closed.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::string localAddress(int fd) {
  // Big enough for either address family; ss_family then tells which type to read it as.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    out.append(host).push_back(':');
    appendInt(out, ntohs(in->sin_port));
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    out.append("[").append(host).append("]:");
    appendInt(out, ntohs(in6->sin6_port));
  }
  // Still empty for other families, such as Unix sockets.
  return out;
}

}  // namespace kestrune
