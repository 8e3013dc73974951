#include "outputs/tls_client.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "util/errno_text.hpp"
#include "util/net.hpp"

namespace kestrune {
namespace {

// The last OpenSSL error as text, or `otherwise` when the queue holds none.
std::string sslErrorText(std::string_view otherwise) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(otherwise);
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A socket BIO that sends with MSG_NOSIGNAL, so a closed peer fails the write instead of ending
// the process. Its data pointer is the stream's BioSocket.
TlsStream::BioSocket& socketOf(BIO* bio) {
  return *static_cast<TlsStream::BioSocket*>(BIO_get_data(bio));
}

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  TlsStream::BioSocket& socket = socketOf(bio);
  const bool by_deadline = socket.write_deadline != std::chrono::steady_clock::time_point{};
  const int flags = MSG_NOSIGNAL | (socket.write_without_waiting || by_deadline ? MSG_DONTWAIT : 0);
  for (;;) {
    const ssize_t n = ::send(socket.fd, data, static_cast<std::size_t>(size), flags);
    if (n >= 0) {
      socket.written += static_cast<std::uint64_t>(n);
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (!by_deadline || socket.write_without_waiting || (errno != EAGAIN && errno != EWOULDBLOCK))
      return -1;
    if (!waitWritable(socket.fd, socket.write_deadline)) {
      errno = EAGAIN;
      return -1;
    }
  }
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const bool no_wait = socketOf(bio).read_without_waiting;
  for (;;) {
    const ssize_t n =
        ::recv(socketOf(bio).fd, data, static_cast<std::size_t>(size), no_wait ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (no_wait && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return -1;
  }
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* noSignalSocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "no-signal socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void TlsTrust::Free::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }
// An established session ends with a close_notify, so the server sees an orderly close rather
// than a truncated stream. It is never waited for: a stalled server must not hold the caller.
void TlsStream::Free::operator()(ssl_st* ssl) const {
  if (SSL_is_init_finished(ssl)) {
    if (BIO* bio = SSL_get_wbio(ssl)) socketOf(bio).write_without_waiting = true;
    SSL_set_quiet_shutdown(ssl, 0);
    SSL_shutdown(ssl);
    ERR_clear_error();
  }
  SSL_free(ssl);
}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    ssl_.reset();  // first: its BIO still points at socket_ and writes to fd_
    fd_ = std::move(other.fd_);
    socket_ = std::move(other.socket_);
    ssl_ = std::move(other.ssl_);
  }
  return *this;
}

Result<TlsTrust> TlsTrust::fromPemFile(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!file) {
    const int err = errno;
    ERR_clear_error();
    return fail("open " + path + ": " + errnoText(err));
  }
  TlsTrust trust;
  trust.ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!trust.ctx_) return fail("tls: " + sslErrorText("cannot create a context"));
  SSL_CTX_set_verify(trust.ctx_.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(trust.ctx_.get());
  // Every certificate of the file is an anchor: the file may hold the server's own certificate
  // or an intermediate rather than a self-signed root.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);

  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  while (PEM_read_bio(file.get(), &name, &header, &data, &size) == 1) {
    if (std::string_view(name) == PEM_STRING_X509) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, size)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the file reads as "no start line"
  // No certificate to trust can never verify a server: a settings error, told at start.
  if (X509_STORE_get0_objects(store) == nullptr ||
      sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) == 0) {
    return fail("tls: no certificate in " + path);
  }
  return trust;
}

Result<TlsStream> TlsStream::connect(const TlsTrust& trust, UniqueFd fd, const std::string& host,
                                     std::string_view what) {
  const std::string prefix = "tls " + std::string(what) + ": ";
  TlsStream stream;
  stream.fd_ = std::move(fd);
  stream.ssl_.reset(SSL_new(trust.get()));
  const BIO_METHOD* method = noSignalSocketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!stream.ssl_ || !bio) {
    BIO_free(bio);
    return fail(prefix + sslErrorText("cannot create a session"));
  }
  stream.socket_ = std::make_unique<BioSocket>(BioSocket{stream.fd_.get(), false, false});
  BIO_set_data(bio, stream.socket_.get());
  SSL_set_bio(stream.ssl_.get(), bio, bio);

  SSL* ssl = stream.ssl_.get();
  if (isIpAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  errno = 0;
  if (SSL_connect(ssl) != 1) {
    const int err = errno;
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      ERR_clear_error();
      return fail(prefix + "certificate verify failed: " + X509_verify_cert_error_string(verify),
                  ErrorKind::Net);
    }
    return fail(prefix + sslErrorText(err ? errnoText(err) : "handshake failed"), ErrorKind::Net);
  }
  return stream;
}

bool TlsStream::peerClosed() {
  char byte;
  const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  if (n == 0) return true;
  // Records are waiting: a close alert, or session tickets and the like.
  socket_->read_without_waiting = true;
  char buf[512];
  int got;
  while ((got = SSL_read(ssl_.get(), buf, sizeof buf)) > 0) {
  }
  const int err = SSL_get_error(ssl_.get(), got);
  socket_->read_without_waiting = false;
  ERR_clear_error();
  return err != SSL_ERROR_WANT_READ;
}

Result<void> TlsStream::writeAll(std::string_view data, std::string_view what,
                                 std::chrono::milliseconds limit) {
  struct DeadlineScope {
    BioSocket& socket;
    ~DeadlineScope() { socket.write_deadline = {}; }
  } scope{*socket_};
  if (limit.count() > 0) socket_->write_deadline = std::chrono::steady_clock::now() + limit;
  while (!data.empty()) {
    std::size_t written = 0;
    errno = 0;
    if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) != 1) {
      const int err = errno;
      return fail("write " + std::string(what) + ": " +
                      sslErrorText(err ? errnoText(err) : "connection closed"),
                  ErrorKind::Net);
    }
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace kestrune
