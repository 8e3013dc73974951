#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/tls_client.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {

// The sockets the local syslog daemon listens on, tried in this order.
std::vector<std::string> defaultLocalSyslogPaths();

// Where syslog messages go and how long a stalled peer may hold the caller.
struct SyslogTarget {
  std::string network;  // "udp", "tcp", "udp4", ... ; empty: the local daemon's socket
  std::string address;  // "host:port" ("[v6]:port"); unused for the local daemon
  std::shared_ptr<const TlsTrust> tls;  // when set: TLS over TCP, whatever `network` says
  std::vector<std::string> local_paths = defaultLocalSyslogPaths();
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
};

// One connection to a syslog server or the local daemon, reopened when a write fails.
class SyslogWriter {
 public:
  explicit SyslogWriter(SyslogTarget target);

  // Closes any open connection, then opens a new one.
  Result<void> connect();

  // Writes message in one write (one datagram on UDP and the local datagram socket). When nothing
  // is open or the write fails: one new connection and one more write; its error is the answer,
  // and the connection, which may hold part of the message, is closed.
  Result<void> write(std::string_view message);

  // Ends the connection, a TLS session with its close_notify; the next write opens a new one.
  void close() {
    tls_.reset();
    fd_.reset();
    written_ = 0;
    ++connection_;
  }

  // Messages go over a TCP or TLS connection to a server, framed by their line feeds, so that
  // several may share one write.
  bool stream() const;

  // The local daemon's road, whose messages carry a shorter header and no host name.
  bool local() const { return target_.network.empty() && !target_.tls; }

  // On a stream: where the connection's byte stream stands (bytes written to its socket since it
  // opened), and how far the peer's TCP has acknowledged it. A new connection starts again at 0
  // and bumps connection(), so a caller can tell which connection its offsets belong to.
  std::uint64_t streamOffset() const;
  Result<std::uint64_t> acknowledgedOffset() const;
  std::uint64_t connection() const { return connection_; }
  bool isOpen() const { return fd_ || tls_; }
  bool tls() const { return target_.tls != nullptr; }
  // True when the open stream's peer has closed it or the connection has failed.
  bool peerGone();

  // "address:port" of the open connection's own end; empty when none is open.
  std::string localAddress() const;

 private:
  Result<void> connectLocal();
  Result<void> connectNetwork();
  Result<void> writeOnce(std::string_view message);

  SyslogTarget target_;
  std::string what_;  // names the peer in errors: "tcp 127.0.0.1:514"
  UniqueFd fd_;
  bool stream_ = false;        // fd_ is a stream socket
  std::uint64_t written_ = 0;  // bytes written on fd_ (plain connections)
  std::uint64_t connection_ = 0;
  std::optional<TlsStream> tls_;
};

}  // namespace kestrune
