/*
 * Runs a real rsyslogd on a generated configuration and reads back what it wrote. start() does the
 * work for both the constructor and restart(): it writes the configuration, launches the daemon
 * and polls until its inputs answer. From then on a message goes from a socket through rsyslogd
 * into received.log and parsed.log, and the reading methods load those files afresh at each call.
 * The outcome of a start is kept in problem_, which a test should check before it uses the ports.
 */
#include "syslog_rsyslog.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_port.hpp"
#include "util/net.hpp"
#include "util/unique_fd.hpp"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// Between the properties of one message in the parsed file; never part of a test's message.
constexpr std::string_view kSep = "|#|";

// Looks in fixed folders, as the sbin ones are often not on a normal user's PATH. An empty path
// means not found.
std::filesystem::path findRsyslogd() {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin", "/usr/bin"}) {
    const auto p = std::filesystem::path(dir) / "rsyslogd";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// rsyslog's UDP input cannot report a port it was given as 0: take one the system hands out.
int freeUdpPort() {
  // Bound to port 0 only to learn a free number. The socket closes on return, so the port is open
  // to anyone until rsyslogd binds it; 0 means failure.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

void sendUdp(int port, const std::string& text) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// The connection is dropped as soon as the dial has succeeded; only its success counts.
bool listening(int port) {
  return dial(Network::Tcp4, "127.0.0.1:" + std::to_string(port), 1s).has_value();
}

// A file that does not exist yet reads as empty, which lets callers poll before rsyslogd has
// created it.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// dir_ is declared before cert_, so the folder exists when the certificate is written into it.
// After three failed attempts problem_ keeps the text of the last one.
Rsyslog::Rsyslog(Tcp tcp, Relp relp) : cert_(makeTestCert(dir_.path())), tcp_(tcp), relp_(relp) {
  // A port taken by someone else between our look and rsyslog's bind: try again on another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    udp_port_ = freeUdpPort();
    if (relp_ == Relp::On) relp_port_ = closedLoopbackPort();
    if (start()) break;
  }
}

void Rsyslog::kill() {
  // There is no process when rsyslogd was not found.
  if (process_) process_->stop(SIGKILL);
}

bool Rsyslog::restart() {
  // The ports stay: clients reconnect to where they were. One more try covers a slow release.
  return start() || start();
}

Rsyslog::~Rsyslog() {
  if (process_) process_->stop();
}

// True means "stop trying", not "running": it is also the result when rsyslogd is not installed,
// with problem_ set.
bool Rsyslog::start() {
  const Tcp tcp = tcp_;
  const auto rsyslogd = findRsyslogd();
  if (rsyslogd.empty()) {
    problem_ = "rsyslogd is not installed (scripts/install-deps installs rsyslog)";
    return true;  // nothing to retry
  }
  // An earlier instance would still hold the ports and the socket. The log files are left alone,
  // so messages from before a restart stay readable.
  if (process_) process_->stop();
  const auto d = dir_.path();
  // The TCP input is given port 0 and reports the port it got in this file. A leftover from an
  // earlier start would be taken for the new answer.
  std::filesystem::remove(d / "tcp.port");
  std::ostringstream conf;
  conf << "global(workDirectory=\"" << d.string() << "\" maxMessageSize=\"64k\"";
  if (tcp == Tcp::Tls) {
    // The certificate is its own issuer, so the same file serves as CA and as server certificate.
    conf << " defaultNetstreamDriverCAFile=\"" << cert_.cert.string() << "\""
         << " defaultNetstreamDriverCertFile=\"" << cert_.cert.string() << "\""
         << " defaultNetstreamDriverKeyFile=\"" << cert_.key.string() << "\"";
  }
  conf << ")\n"
       << "module(load=\"imudp\")\n"
       // Only the test's own socket, never the system's /dev/log.
       << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n";
  if (tcp == Tcp::Tls) {
    // Mode 1 turns TLS on for the listener; "anon" means that clients need no certificate of their
    // own.
    conf << "module(load=\"imtcp\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\""
            " streamDriver.authMode=\"anon\")\n";
  } else {
    conf << "module(load=\"imtcp\")\n";
  }
  if (relp_ == Relp::On) {
    // Direct: a message is written before imrelp acknowledges it, so a killed rsyslogd loses
    // nothing it acknowledged and the test sees exactly what the client was promised.
    conf << "main_queue(queue.type=\"Direct\")\n"
         << "module(load=\"imrelp\" tls.tlslib=\"openssl\")\n"
         << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << relp_port_ << "\"";
    if (tcp == Tcp::Tls) {
      conf << " tls=\"on\" tls.cacert=\"" << cert_.cert.string() << "\" tls.mycert=\""
           << cert_.cert.string() << "\" tls.myprivkey=\"" << cert_.key.string() << "\"";
    }
    conf << ")\n";
  }
  // parsed() relies on this order of six properties. The raw message comes last, so that it can
  // take the rest of the line whatever it holds.
  conf << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
       << "template(name=\"props\" type=\"string\" string=\"%timereported:::date-rfc3339%" << kSep
       << "%hostname%" << kSep << "%programname%" << kSep << "%procid%" << kSep << "%msg%" << kSep
       << "%rawmsg%\\n\")\n"
       << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udp_port_ << "\")\n"
       << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"0\" listenPortFileName=\""
       << (d / "tcp.port").string()
       << "\")\n"
       // The general parsers, not the socket's own, so that the header's time is read too.
       << "input(type=\"imuxsock\" Socket=\"" << localSocket().string()
       << "\" UseSpecialParser=\"off\" IgnoreTimestamp=\"off\")\n"
       << "action(type=\"omfile\" file=\"" << (d / "received.log").string()
       << "\" template=\"raw\" flushOnTXEnd=\"on\" asyncWriting=\"off\")\n"
       << "action(type=\"omfile\" file=\"" << (d / "parsed.log").string()
       << "\" template=\"props\" flushOnTXEnd=\"on\" asyncWriting=\"off\")\n";
  const auto conf_path = dir_.write("rsyslog.conf", conf.str());

  // -n keeps rsyslogd in the foreground, so that process_ is the daemon itself and can stop or
  // kill it. Its own pid file keeps it apart from a system rsyslogd.
  process_ = std::make_unique<Process>(
      rsyslogd,
      std::vector<std::string>{"-n", "-f", conf_path.string(), "-i", (d / "rsyslogd.pid").string()},
      ProcessOptions{.cwd = d});

  // Ready when the TCP port is known and a UDP probe has come through.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A datagram sent before the UDP input is bound is lost, so each turn sends a new probe.
  for (int probe = 0; std::chrono::steady_clock::now() < deadline; ++probe) {
    // A daemon that has exited, for example over its configuration, will not come up: no use
    // waiting out the 20 seconds.
    if (!process_->running()) break;
    // atoi gives 0 for a missing or empty file, which counts as "not known yet".
    if (tcp_port_ = std::atoi(slurp(d / "tcp.port").c_str()); tcp_port_ > 0) {
      const std::string marker = "rsyslog-ready-probe-" + std::to_string(probe);
      sendUdp(udp_port_, "<14>" + marker);
      // The probe covers UDP only, so the RELP port is tried with a connection of its own.
      if (waitFor(marker, 200ms) && (relp_ == Relp::Off || relpListening())) {
        problem_.clear();
        return true;
      }
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  problem_ = "rsyslogd did not come up: " + process_->err() + process_->out();
  return false;
}

std::vector<std::string> Rsyslog::received() const {
  std::vector<std::string> lines;
  std::istringstream in(slurp(dir_.path() / "received.log"));
  for (std::string line; std::getline(in, line);) {
    // The probes of start() are in the file too; tests should not have to count them.
    if (line.find("rsyslog-ready-probe-") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<Rsyslog::Parsed> Rsyslog::parsed() const {
  std::vector<Parsed> out;
  std::istringstream in(slurp(dir_.path() / "parsed.log"));
  for (std::string line; std::getline(in, line);) {
    if (line.find("rsyslog-ready-probe-") != std::string::npos) continue;
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      // Searches for a separator only until five parts are cut off; the sixth takes the remainder.
      // A raw message that contains "|#|" itself therefore stays whole.
      const std::size_t next = parts.size() < 5 ? line.find(kSep, at) : std::string::npos;
      parts.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + kSep.size();
    }
    // Fills up a line with fewer separators, so that the six indexes below are valid.
    parts.resize(6);
    out.push_back({parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]});
  }
  return out;
}

bool Rsyslog::relpListening() const { return listening(relp_port_); }

// Looks at least once, even with a limit of 0. It searches the whole file, probes included, which
// is how start() finds its marker although received() hides it.
bool Rsyslog::waitFor(const std::string& needle, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (slurp(dir_.path() / "received.log").find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace kestrune::testing
