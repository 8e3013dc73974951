#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"

namespace kestrune::testing {

// rsyslogd in the foreground with its own configuration, pid file and work folder in a temporary
// folder, listening on loopback for UDP and for TCP (plain, or TLS with a certificate made for
// the test), on a local datagram socket of its own (the road of /dev/log), and for RELP when
// asked (imrelp, plain or TLS as the TCP listener). It writes every message it receives, byte for
// byte as received (without the line feed that ends it), as one line of a file the test reads;
// and, to a second file, the properties its parsers read from it.
class Rsyslog {
 public:
  // What rsyslog's own parsers made of one message.
  struct Parsed {
    std::string time;     // %timereported%, RFC 3339 (the receive time when none was parsed)
    std::string host;     // %hostname%
    std::string program;  // %programname%
    std::string procid;   // %procid% ("-" when none)
    std::string msg;      // %msg%: what follows "tag:", its leading space included
    std::string raw;      // %rawmsg%
  };

  enum class Tcp { Plain, Tls };
  enum class Relp { Off, On };
  explicit Rsyslog(Tcp tcp = Tcp::Plain, Relp relp = Relp::Off);
  ~Rsyslog();

  // Empty when rsyslogd could be started; otherwise why not (tests fail with this text).
  const std::string& problem() const { return problem_; }
  int udpPort() const { return udp_port_; }
  int tcpPort() const { return tcp_port_; }
  int relpPort() const { return relp_port_; }

  // Kills rsyslogd at once (SIGKILL), as a crash would; start() brings it back on the same ports
  // and the same received file.
  void kill();
  // Starts rsyslogd again after kill(); false with problem() set when it did not come up.
  bool restart();
  // The certificate the TLS listener presents (its own issuer), for clients to trust.
  const std::filesystem::path& certificate() const { return cert_.cert; }
  // The local socket's path: the stand-in for /dev/log.
  std::filesystem::path localSocket() const { return dir_.path() / "log.sock"; }

  // The messages received so far.
  std::vector<std::string> received() const;
  std::vector<Parsed> parsed() const;
  // Waits until a received message contains needle; false after the limit.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit) const;

 private:
  bool start();
  bool relpListening() const;

  TempDir dir_;
  TestCert cert_;
  std::unique_ptr<Process> process_;
  std::string problem_;
  int udp_port_ = 0;
  int tcp_port_ = 0;
  int relp_port_ = 0;
  Tcp tcp_ = Tcp::Plain;
  Relp relp_ = Relp::Off;
};

}  // namespace kestrune::testing
