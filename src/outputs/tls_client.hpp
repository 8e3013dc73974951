#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace kestrune {

// Client-side TLS settings whose only trusted roots are the certificates of one PEM file.
// Protocol versions and cipher suites are OpenSSL's defaults.
class TlsTrust {
 public:
  // Takes every CERTIFICATE block of the file that parses; other blocks are skipped. Fails only
  // when the file cannot be read: a file without a usable certificate trusts nothing, so every
  // handshake then fails.
  static Result<TlsTrust> fromPemFile(const std::string& path);

  ssl_ctx_st* get() const { return ctx_.get(); }

 private:
  struct Free {
    void operator()(ssl_ctx_st* ctx) const;
  };
  std::unique_ptr<ssl_ctx_st, Free> ctx_;
};

// A TLS client session over a connected stream socket. Reads and writes inherit the socket's time
// limits (setIoTimeout); a peer that has gone away is an error, never a SIGPIPE. Destroying an
// established session sends its close_notify first, without waiting.
class TlsStream {
 public:
  TlsStream(TlsStream&&) noexcept = default;
  // Ends this object's own session (close_notify) while its socket is still open.
  TlsStream& operator=(TlsStream&& other) noexcept;
  ~TlsStream() = default;

  // Runs the handshake: the server's chain must lead to one of trust's roots and its certificate
  // must match host (a DNS name or an IP address). `what` names the peer in errors.
  static Result<TlsStream> connect(const TlsTrust& trust, UniqueFd fd, const std::string& host,
                                   std::string_view what);

  // Writes all of data; errors read "write <what>: <reason>".
  // A limit above zero is one deadline for the whole of data, however slowly the server reads.
  Result<void> writeAll(std::string_view data, std::string_view what,
                        std::chrono::milliseconds limit = std::chrono::milliseconds{0});

  // True when the server has closed the session or the connection has failed. Reads what the
  // server has sent without waiting (session tickets are taken in passing).
  bool peerClosed();

  int fd() const { return fd_.get(); }
  // The bytes of TLS records sent on the socket so far, handshake included: where the stream
  // stands for the peer's TCP acknowledgements.
  std::uint64_t socketBytesWritten() const { return socket_ ? socket_->written : 0; }

  // What the socket I/O of a session needs; kept apart so its address survives moves.
  struct BioSocket {
    int fd;
    bool read_without_waiting;
    bool write_without_waiting;  // the close_notify at the end
    // When set, a write waits for room no later than this: one deadline for a whole message.
    std::chrono::steady_clock::time_point write_deadline{};
    std::uint64_t written = 0;  // bytes sent on the socket, handshake included
  };

 private:
  TlsStream() = default;

  struct Free {
    void operator()(ssl_st* ssl) const;
  };
  UniqueFd fd_;
  std::unique_ptr<BioSocket> socket_;
  std::unique_ptr<ssl_st, Free> ssl_;  // destroyed first: its BIO points at socket_
};

}  // namespace kestrune
