// TLS to the syslog server: only the roots of the certificate file are trusted, and the server's
// certificate must match the host of the address.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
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

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Accepts TLS connections with the test certificate (SAN 127.0.0.1 and localhost) and reads
// whatever comes, until destroyed; or, told so, closes each session after its first message.
class TlsServer {
 public:
  TlsServer(const testing::TestCert& cert, const std::string& loopback,
            bool close_after_first_message = false)
      : receiver_(testing::SyslogReceiver::tcp(loopback)),
        ctx_(SSL_CTX_new(TLS_server_method())),
        close_after_first_(close_after_first_message) {
    SSL_CTX_use_certificate_file(ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return receiver_.port(); }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int sessionsClosed() const { return closed_; }

 private:
  void serve() {
    while (!stop_) {
      int fd = -1;
      if (!receiver_.acceptFd(50ms, fd)) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          if (stop_) break;
          if (::poll(&p, 1, 50) != 1) continue;
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard lock(mutex_);
          received_.append(buf, static_cast<std::size_t>(n));
          if (close_after_first_ && received_.ends_with('\n')) {
            SSL_shutdown(ssl);  // the client is still there: no SIGPIPE for this process
            break;
          }
        }
      }
      SSL_free(ssl);
      ::close(fd);
      ++closed_;
    }
  }

  testing::SyslogReceiver receiver_;
  SSL_CTX* ctx_;
  const bool close_after_first_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

Result<HookPtr> tlsHook(const std::string& address, const std::filesystem::path& trusted,
                        const Logger& log, OutputEnv env = OutputEnv{.name = "syslog"}) {
  auto trust = TlsTrust::fromPemFile(trusted);
  if (!trust) return std::unexpected(trust.error());
  SyslogSettings options;
  options.target.network = "udp";  // ignored: a certificate means TLS over TCP
  options.target.address = address;
  options.target.tls = std::make_shared<const TlsTrust>(std::move(*trust));
  options.priority = 168;
  options.tag = "kestrune";
  options.format_line = [&l = log](const Record& r, std::string& out) { l.formatLine(r, out); };
  return makeSyslogOutput(std::move(options), std::move(env));
}

TEST(SyslogTls, TrustsOnlyTheFileAndChecksTheHost) {
  testing::TempDir dir;
  const auto server_cert = testing::makeTestCert(dir.path());
  testing::TempDir other_dir;
  const auto other_cert = testing::makeTestCert(other_dir.path());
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
    ASSERT_FALSE((*hook)->fire(Record{Level::Info, "over tls", {}, {}, {}, {}}).failed());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.received().find("msg=\"over tls\"\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(server.received().starts_with("<174> ")) << server.received();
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
    const int closed_before = server.sessionsClosed();
    ASSERT_FALSE((*hook)->fire(Record{Level::Info, text, {}, {}, {}, {}}).failed());
    ASSERT_TRUE(waitUntil([&] { return server.sessionsClosed() > closed_before; }, 5s)) << text;
  }
  const std::string received = server.received();
  for (const std::string text : {"first", "second", "third"}) {
    EXPECT_EQ(received.find("msg=" + text + "\n"), received.rfind("msg=" + text + "\n"))
        << received;
    EXPECT_NE(received.find("msg=" + text + "\n"), std::string::npos) << received;
  }
}

TEST(SyslogTls, UnreadableCertificateFileIsAnError) {
  auto trust = TlsTrust::fromPemFile("/nonexistent/syslog-ca.pem");
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().message, "open /nonexistent/syslog-ca.pem: no such file or directory");
}

}  // namespace
}  // namespace kestrune
