// TLS to the syslog server: only the roots of the certificate file are trusted, and the server's
// certificate must match the host of the address.
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "log/logger.hpp"
#include "outputs/syslog_output.hpp"
#include "support/log_capture.hpp"
#include "support/output_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"
#include "support/wait_until.hpp"
#include "syslog_receivers.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Reads the file's bytes unchanged, so PEM blocks can be joined into one file. A path that can't
// be opened gives an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Accepts TLS connections with the test certificate (SAN 127.0.0.1 and localhost) and reads
// whatever comes, until destroyed; or, told so, closes each session after its first message.
class TlsServer {
 public:
  // The worker thread is started last, once the receiver is made and the context holds the
  // certificate and key, because serve() uses both from its first pass.
  TlsServer(const testing::TestCert& cert, const std::string& loopback,
            bool close_after_first_message = false)
      : receiver_(testing::SyslogReceiver::tcp(loopback)),
        ctx_(SSL_CTX_new(TLS_server_method())),
        close_after_first_(close_after_first_message) {
    SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: serve() makes its sessions from ctx_, so the thread must have ended before
  // the context is freed. Both its accept wait and its poll wait last 50 ms, after which it looks
  // at stop_ again.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return receiver_.port(); }
  // Returns a copy made under the lock, as the server thread may append while a test is still
  // looking at the text.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Counts every accepted connection that has ended, including those whose handshake failed. Tests
  // therefore compare it with an earlier value or use a server of their own.
  int sessionsClosed() const { return closed_; }
  // Sessions the client ended with a close_notify, rather than by cutting the connection.
  int closedByNotify() const { return notified_; }

 private:
  // Serves one connection at a time: the next client is accepted only after the current session
  // has been freed and counted.
  void serve() {
    // A client that hangs up mid-handshake must not end the test process by SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask holds for this thread alone. A write to a connection the peer has closed then fails
    // with an error that the SSL calls return, and the signal stays pending.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      int fd = -1;
      if (!receiver_.acceptFd(50ms, fd)) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate makes this fail. The connection then skips the read
      // loop but is still freed, closed and counted below.
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          if (stop_) break;
          // The short wait lets the loop see stop_ while the client is connected but silent; a
          // blocking SSL_read would hold up the destructor's join.
          if (::poll(&p, 1, 50) != 1) continue;
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) {
            // SSL_ERROR_ZERO_RETURN is reported only when the peer sent a close_notify. A
            // connection cut without one ends the loop too, but raises only closed_.
            if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) ++notified_;
            break;
          }
          std::lock_guard lock(mutex_);
          received_.append(buf, static_cast<std::size_t>(n));
          // A message ends with a line feed, so one that arrives in several reads is not cut
          // short: the session stays open until the last piece is in.
          if (close_after_first_ && received_.ends_with('\n')) {
            SSL_shutdown(ssl);  // the client is still there: no SIGPIPE for this process
            break;
          }
        }
      }
      SSL_free(ssl);
      ::close(fd);
      // Raised last, after notified_ and after the socket is closed, so a test that has waited for
      // sessionsClosed() can read closedByNotify() at once and get the final count.
      ++closed_;
    }
  }

  testing::SyslogReceiver receiver_;
  SSL_CTX* ctx_;
  const bool close_after_first_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::atomic<int> notified_{0};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// Loads the trusted certificates first, so a bad file is returned as an error before an output is
// made. The formatter keeps a reference to log, which must outlive the hook; the tests declare
// their LogCapture before the hook for that reason.
Result<HookPtr> tlsHook(const std::string& address, const std::filesystem::path& trusted,
                        const Logger& log, OutputEnv env = OutputEnv{.name = "syslog"}) {
  auto trust = TlsTrust::fromPemFile(trusted);
  if (!trust) return std::unexpected(trust.error());
  SyslogSettings options;
  options.target.network = "udp";  // ignored: a certificate means TLS over TCP
  options.target.address = address;
  options.target.tls = std::make_shared<const TlsTrust>(std::move(*trust));
  // This is the facility part alone, LOG_LOCAL5 (21 * 8). The record's severity is added to it: an
  // info record, severity 6, goes out as <174>.
  options.priority = 168;
  options.tag = "kestrune";
  options.format_line = [&l = log](const Record& r, std::string& out) { l.formatLine(r, out); };
  return makeSyslogOutput(std::move(options), std::move(env));
}

// Each case ends in one of three ways: no output is made because the file is unusable, an output
// is made but reports that it could not connect, or the record arrives.
TEST(SyslogTls, TrustsOnlyTheFileAndChecksTheHost) {
  testing::TempDir dir;
  const auto server_cert = testing::makeTestCert(dir.path());
  testing::TempDir other_dir;
  const auto other_cert = testing::makeTestCert(other_dir.path());
  // The BEGIN and END markers are well formed but what they enclose is not a certificate, so
  // loading must fail with "no certificate in" rather than give an empty set of roots.
  const auto no_certificate = dir.write(
      "broken.pem",
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  // The server's certificate among blocks that are skipped.
  const auto mixed = dir.write("mixed.pem", "some text\n" + readFile(server_cert.key) +
                                                "-----BEGIN CERTIFICATE-----\nAAAA\n-----END "
                                                "CERTIFICATE-----\n" +
                                                readFile(server_cert.cert));
  struct Case {
    std::string name;
    std::string loopback;  // where the server listens
    std::string host;      // how the client names it
    std::filesystem::path trusted;
    std::string error;  // empty: the record arrives
  };
  const Case cases[] = {
      {"ip address", "127.0.0.1", "127.0.0.1", server_cert.cert, ""},
      {"dns name", "127.0.0.1", "localhost", mixed, ""},
      {"no usable certificate", "127.0.0.1", "127.0.0.1", no_certificate,
       "no certificate in"},
      {"another authority", "127.0.0.1", "127.0.0.1", other_cert.cert, "certificate verify failed"},
      {"host not in the certificate", "::1", "[::1]", server_cert.cert, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so received() starts empty and a record from an earlier case
    // can't satisfy a later one.
    TlsServer server(server_cert, c.loopback);
    testing::LogCapture capture;
    capture.logger().setTextFormat(TextSettings::eventLog());
    testing::OutputProbe probe("syslog");
    auto hook = tlsHook(c.host + ":" + std::to_string(server.port()), c.trusted, capture.logger(),
                        probe.env());
    if (c.trusted == no_certificate) {  // a settings error: refused at start
      ASSERT_FALSE(hook);
      EXPECT_NE(hook.error().message.find(c.error), std::string::npos) << hook.error().message;
      continue;
    }
    if (!c.error.empty()) {
      // Refused at start: told with the reason, and the output stays to try again later.
      ASSERT_TRUE(hook) << hook.error().message;
      const auto told = probe.notices();
      ASSERT_EQ(told.size(), 1u);
      const auto* error = told[0].fields.find("error");
      ASSERT_NE(error, nullptr);
      EXPECT_NE(std::get<Error>(*error).message.find(c.error), std::string::npos)
          << std::get<Error>(*error).message;
      continue;
    }
    ASSERT_TRUE(hook) << hook.error().message;
    // Over a stream, fire() may only queue the record, so its success does not show delivery.
    // sendHeld() writes out what is held.
    ASSERT_FALSE((*hook)->fire(Record{Level::Info, "over tls", {}, {}, {}, {}}).failed());
    ASSERT_TRUE((*hook)->sendHeld());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The server reads on its own thread, so the text is polled for up to 5 s. Searching for the
    // closing line feed as well means the whole message is in before its start and end are
    // checked.
    while (server.received().find("msg=\"over tls\"\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // The 2 after the priority is the first digit of the year: the network header has an RFC 3339
    // time, where the local socket's header starts with a month name.
    EXPECT_TRUE(server.received().starts_with("<174>2")) << server.received();
    EXPECT_TRUE(server.received().ends_with(" kestrune[" + std::to_string(::getpid()) +
                                            "]: level=info msg=\"over tls\"\n"))
        << server.received();
  }
}

using testing::waitUntil;

TEST(SyslogTls, SessionClosedByTheServerIsReopenedForTheNextRecord) {
  testing::TempDir dir;
  const auto cert = testing::makeTestCert(dir.path());
  TlsServer server(cert, "127.0.0.1", /*close_after_first_message=*/true);
  testing::LogCapture capture;
  capture.logger().setTextFormat(TextSettings::eventLog());
  auto hook = tlsHook("127.0.0.1:" + std::to_string(server.port()), cert.cert, capture.logger());
  ASSERT_TRUE(hook) << hook.error().message;

  for (const std::string text : {"first", "second", "third"}) {
    // Taken before the record is fired, because the server may close the session before sendHeld()
    // has even returned.
    const int closed_before = server.sessionsClosed();
    ASSERT_FALSE((*hook)->fire(Record{Level::Info, text, {}, {}, {}, {}}).failed());
    ASSERT_TRUE((*hook)->sendHeld());
    // Waits until the server has really closed, so the next record meets a dead session and has to
    // open a new one.
    ASSERT_TRUE(waitUntil([&] { return server.sessionsClosed() > closed_before; }, 5s)) << text;
  }
  const std::string received = server.received();
  for (const std::string text : {"first", "second", "third"}) {
    // Equal first and last positions mean the record did not arrive twice. They are also equal
    // when it is absent, as both are npos, so the next check is needed too.
    EXPECT_EQ(received.find("msg=" + text + "\n"), received.rfind("msg=" + text + "\n"))
        << received;
    EXPECT_NE(received.find("msg=" + text + "\n"), std::string::npos) << received;
  }
}

// A chain of three: a root, an intermediate it signs, and the server's certificate (127.0.0.1)
// that the intermediate signs. The server presents its own and the intermediate.
struct Chain {
  std::filesystem::path root, intermediate, leaf;
  testing::TestCert served;  // leaf then intermediate, with the leaf's key
};

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// With a null issuer the certificate is self-signed, and issuer_key must then be the certificate's
// own key, as for the root in makeChain().
CertPtr issue(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert.get(), 2);
  static long serial = 100;
  // The number is raised on each call, so certificates from one issuer never share a serial: the
  // first gets 101, the next 102.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // For a self-signed certificate signer is the certificate itself, so its subject must have been
  // filled in before this copies it.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  const auto extend = [&](int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  // Verification accepts a certificate as an issuer only if it is marked as a CA, so the root and
  // the intermediate need this and the key usage below.
  extend(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ca) extend(NID_key_usage, "critical,keyCertSign,cRLSign");
  // An IP address is matched against the subject alternative names, not the common name, so
  // without this entry the host check would fail for 127.0.0.1.
  if (!ca) extend(NID_subject_alt_name, "IP:127.0.0.1");
  // The signature covers all the fields and extensions, so signing comes last; a later change
  // would invalidate it.
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

void writePem(const std::filesystem::path& path, std::initializer_list<X509*> certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  for (X509* c : certs) PEM_write_X509(f, c);
  std::fclose(f);
}

Chain makeChain(const std::filesystem::path& folder) {
  KeyPtr root_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  KeyPtr mid_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  KeyPtr leaf_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const CertPtr root = issue("test root", root_key.get(), nullptr, root_key.get(), true);
  const CertPtr mid = issue("test intermediate", mid_key.get(), root.get(), root_key.get(), true);
  const CertPtr leaf = issue("test server", leaf_key.get(), mid.get(), mid_key.get(), false);
  Chain chain{folder / "root.pem",
              folder / "intermediate.pem",
              folder / "leaf.pem",
              {folder / "served.pem", folder / "leaf-key.pem"}};
  writePem(chain.root, {root.get()});
  writePem(chain.intermediate, {mid.get()});
  writePem(chain.leaf, {leaf.get()});
  // The server's own certificate must come first: SSL_CTX_use_certificate_chain_file takes the
  // first one as its own and sends the rest as the chain.
  writePem(chain.served.cert, {leaf.get(), mid.get()});
  FILE* f = std::fopen(chain.served.key.c_str(), "w");
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase. The keys of the root and intermediate are not written, as they are needed only for
  // signing.
  PEM_write_PrivateKey(f, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return chain;
}

// "The server's certificate or its issuer": whichever certificate of the chain the file holds is
// trusted as an anchor, not only a self-signed root.
TEST(SyslogTls, AnyCertificateOfTheServersChainInTheFileIsTrusted) {
  testing::TempDir dir;
  const Chain chain = makeChain(dir.path());
  testing::TempDir other_dir;
  const auto stranger = testing::makeTestCert(other_dir.path());
  // The server never sends the root. With the intermediate or the leaf as the trusted file, the
  // client therefore has no self-signed certificate to end the chain on and must accept the one it
  // holds.
  const std::pair<std::filesystem::path, bool> cases[] = {
      {chain.root, true},
      {chain.intermediate, true},
      {chain.leaf, true},
      {stranger.cert, false},
  };
  for (const auto& [trusted, works] : cases) {
    SCOPED_TRACE(trusted.filename().string());
    TlsServer server(chain.served, "127.0.0.1");
    testing::LogCapture capture;
    capture.logger().setTextFormat(TextSettings::eventLog());
    testing::OutputProbe probe("syslog");
    auto hook = tlsHook("127.0.0.1:" + std::to_string(server.port()), trusted, capture.logger(),
                        probe.env());
    // Holds for the stranger's certificate too: a failed verification at start leaves an output
    // that tries again, unlike a file that can't be loaded.
    ASSERT_TRUE(hook) << hook.error().message;
    if (!works) {  // refused at start: told, and tried again later
      const auto told = probe.notices();
      ASSERT_EQ(told.size(), 1u);
      const auto* error = told[0].fields.find("error");
      ASSERT_NE(error, nullptr);
      EXPECT_NE(std::get<Error>(*error).message.find("certificate verify failed"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(hook) << hook.error().message;
    ASSERT_FALSE((*hook)->fire(Record{Level::Info, "anchored", {}, {}, {}, {}}).failed());
    ASSERT_TRUE((*hook)->sendHeld());
    EXPECT_TRUE(waitUntil(
        [&] { return server.received().find("msg=anchored\n") != std::string::npos; }, 5s))
        << server.received();
  }
}

// Without a close_notify the server sees every stop as a cut connection (and logs an error).
TEST(SyslogTls, StopAndDestructionEndTheSessionWithACloseNotify) {
  testing::TempDir dir;
  const auto cert = testing::makeTestCert(dir.path());
  TlsServer server(cert, "127.0.0.1");
  testing::LogCapture capture;
  capture.logger().setTextFormat(TextSettings::eventLog());
  bool stopping = false;
  OutputEnv env{.name = "syslog"};
  // Captured by reference, so setting the variable later changes what the output sees. The
  // variable is declared before the hook and so outlives it.
  env.stopping = [&] { return stopping; };
  auto hook =
      tlsHook("127.0.0.1:" + std::to_string(server.port()), cert.cert, capture.logger(), env);
  ASSERT_TRUE(hook) << hook.error().message;

  ASSERT_FALSE((*hook)->fire(Record{Level::Info, "before stop", {}, {}, {}, {}}).failed());
  EXPECT_TRUE((*hook)->flush(1s));  // a flush within a cycle keeps the session
  stopping = true;
  EXPECT_TRUE((*hook)->flush(1s));  // what the loop does at stop
  ASSERT_TRUE(waitUntil([&] { return server.sessionsClosed() == 1; }, 5s));
  EXPECT_EQ(server.closedByNotify(), 1);

  // A record after that opens a new session; destroying the output ends it the same way.
  ASSERT_FALSE((*hook)->fire(Record{Level::Info, "after stop", {}, {}, {}, {}}).failed());
  ASSERT_TRUE((*hook)->sendHeld());
  // The record must have been read before the output is destroyed, so that the close_notify
  // counted next belongs to an established second session.
  ASSERT_TRUE(waitUntil(
      [&] { return server.received().find("msg=\"after stop\"\n") != std::string::npos; }, 5s))
      << server.received();
  // Destroys the output held in the result while the server is still running, so the server can
  // see how the session ends.
  hook->reset();
  ASSERT_TRUE(waitUntil([&] { return server.sessionsClosed() == 2; }, 5s));
  EXPECT_EQ(server.closedByNotify(), 2);
}

// A file that can't be opened is told apart from one without a certificate: the message names the
// path and the system's reason.
TEST(SyslogTls, UnreadableCertificateFileIsAnError) {
  auto trust = TlsTrust::fromPemFile("/nonexistent/syslog-ca.pem");
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().message, "open /nonexistent/syslog-ca.pem: no such file or directory");
}

}  // namespace
}  // namespace kestrune
