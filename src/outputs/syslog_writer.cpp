#include "outputs/syslog_writer.hpp"

#include <sys/socket.h>

#include "outputs/tcp_ack_tracker.hpp"
#include "util/errno_text.hpp"
#include "util/net.hpp"

namespace kestrune {

std::vector<std::string> defaultLocalSyslogPaths() {
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

SyslogWriter::SyslogWriter(SyslogTarget target) : target_(std::move(target)) {}

Result<void> SyslogWriter::connect() {
  tls_.reset();
  fd_.reset();
  written_ = 0;
  ++connection_;
  return local() ? connectLocal() : connectNetwork();
}

Result<void> SyslogWriter::connectLocal() {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : target_.local_paths) {
      auto fd = dialUnix(type, path);
      if (!fd) continue;
      setIoTimeout(fd->get(), target_.write_timeout);
      fd_ = std::move(*fd);
      stream_ = type == SOCK_STREAM;
      what_ = (type == SOCK_DGRAM ? "unixgram " : "unix ") + path;
      return {};
    }
  }
  return fail("Unix syslog delivery error", ErrorKind::Net);
}

Result<void> SyslogWriter::connectNetwork() {
  auto network = target_.tls ? Result<Network>(Network::Tcp) : parseNetwork(target_.network);
  if (!network) return std::unexpected(network.error());
  what_ = std::string(networkName(*network)) + " " + target_.address;
  auto fd = dial(*network, target_.address, target_.connect_timeout);
  if (!fd) return std::unexpected(fd.error());
  setIoTimeout(fd->get(), target_.write_timeout);
  if (!target_.tls) {
    stream_ = isStream(*network);
    fd_ = std::move(*fd);
    return {};
  }
  auto host = splitHostPort(target_.address);
  if (!host) return std::unexpected(host.error());
  auto stream = TlsStream::connect(*target_.tls, std::move(*fd), host->host, what_);
  if (!stream) return std::unexpected(stream.error());
  tls_ = std::move(*stream);
  return {};
}

Result<void> SyslogWriter::writeOnce(std::string_view message) {
  // A message written after the server has closed its side would be accepted by the kernel and
  // then thrown away by the server: treat the closed connection as a failed write.
  const auto closed = [&] {
    return fail("write " + what_ + ": connection closed by peer", ErrorKind::Net);
  };
  if (tls_) {
    if (tls_->peerClosed()) return closed();
    return tls_->writeAll(message, what_, target_.write_timeout);
  }
  if (!fd_) return fail("write " + what_ + ": not connected", ErrorKind::Net);
  if (stream_ && peerClosed(fd_.get())) return closed();
  // One deadline for the whole message: a server that takes it slowly holds the loop no longer.
  auto written = sendAllBy(fd_.get(), message, what_,
                           std::chrono::steady_clock::now() + target_.write_timeout);
  if (!written) return written;
  written_ += message.size();
  // A refusal of a datagram (nothing listens) that has come back already belongs to this one;
  // left pending it would fail the next instead, and the server would never count as away.
  if (!stream_ && !local()) {
    if (const int err = pendingSocketError(fd_.get())) {
      return fail("write " + what_ + ": " + errnoText(err), ErrorKind::Net);
    }
  }
  return written;
}

Result<void> SyslogWriter::write(std::string_view message) {
  if ((fd_ || tls_) && writeOnce(message)) return {};
  if (auto again = connect(); !again) return again;
  auto again = writeOnce(message);
  if (!again) close();
  return again;
}

bool SyslogWriter::stream() const {
  if (target_.tls) return true;
  if (local()) return false;
  const auto network = parseNetwork(target_.network);
  return network && isStream(*network);
}

std::uint64_t SyslogWriter::streamOffset() const {
  return tls_ ? tls_->socketBytesWritten() : written_;
}

Result<std::uint64_t> SyslogWriter::acknowledgedOffset() const {
  if (!isOpen()) return fail("write " + what_ + ": not connected", ErrorKind::Net);
  auto queued = unacknowledgedBytes(tls_ ? tls_->fd() : fd_.get());
  if (!queued) return std::unexpected(queued.error());
  const std::uint64_t offset = streamOffset();
  return offset > *queued ? offset - *queued : 0;
}

bool SyslogWriter::peerGone() {
  if (tls_) return tls_->peerClosed();
  return !fd_ || (stream_ && peerClosed(fd_.get()));
}

std::string SyslogWriter::localAddress() const {
  if (tls_) return kestrune::localAddress(tls_->fd());
  return fd_ ? kestrune::localAddress(fd_.get()) : std::string();
}

}  // namespace kestrune
