/*
 * Answers, for each configured output, whether its peer can be reached, returning a line of proof
 * or the first error met. A probe reads its keys from the Store, builds an address and passes it
 * to a shared helper: plain sockets go through probeNetwork, which picks between a connected
 * stream and a resolved datagram, while RELP, Splunk and Slack have their own paths. Nothing is
 * kept between calls, and a failing step returns at once, so later steps can rely on the earlier
 * ones having succeeded.
 */
#include "setup/check_probes.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <string_view>

#include "config/store.hpp"
#include "outputs/relp_client.hpp"
#include "outputs/syslog_writer.hpp"
#include "outputs/tls_client.hpp"
#include "util/curl.hpp"
#include "util/net.hpp"

namespace kestrune {
namespace {

std::string serverAddress(const Store& store, std::string_view output) {
  return fmt::format("{}:{}", store.getString(fmt::format("{}.server", output)),
                     store.getInt(fmt::format("{}.port", output)));
}

// Tries each path as a datagram socket before trying any as a stream, and the first successful
// dial decides which path is reported.
ProbeResult probeLocalSyslog() {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : defaultLocalSyslogPaths()) {
      if (dialUnix(type, path)) return fmt::format("local daemon at {}", path);
    }
  }
  return fail("no local syslog daemon listens at /dev/log, /var/run/syslog or /var/run/log");
}

ProbeResult probeRelp(const Store& store, std::chrono::milliseconds limit) {
  RelpTarget target;
  target.host = store.getString("syslog.server");
  target.port = std::to_string(store.getInt("syslog.port"));
  target.ca_file = store.getString("syslog.cert");
  // RELP takes whole seconds, and the cast drops the fraction: 2500 ms becomes 2 s, while 300 ms
  // would become 0 and is raised to 1 s.
  target.timeout =
      std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(limit));
  RelpClient client(target);
  if (auto opened = client.connect(); !opened) return std::unexpected(opened.error());
  // An opened session is not enough to pass: the peer must also answer the close.
  if (!client.closeInOrder()) return fail(client.what() + ": the session's close went unanswered");
  return fmt::format("{}: session opened{}", client.what(),
                     target.ca_file.empty() ? "" : " over verified TLS");
}

// A stream connected to address, with the TLS handshake when a CA file is given.
ProbeResult connectStream(Network network, const std::string& address, const std::string& ca_file,
                          std::chrono::milliseconds limit) {
  const std::string what = fmt::format("{} {}", networkName(network), address);
  auto fd = dial(network, address, limit);
  if (!fd) return std::unexpected(fd.error());
  if (ca_file.empty()) return what + ": connected";
  auto trust = TlsTrust::fromPemFile(ca_file);
  if (!trust) return std::unexpected(trust.error());
  // The handshake needs the bare host, without the port, as the name to connect under.
  auto host = splitHostPort(address);
  if (!host) return std::unexpected(host.error());
  // Must come before the move on the next line, after which fd no longer owns the socket. The
  // limit given to dial was for connecting; this one bounds the handshake's reads and writes.
  setIoTimeout(fd->get(), limit);
  auto tls = TlsStream::connect(*trust, std::move(*fd), host->host, what);
  if (!tls) return std::unexpected(tls.error());
  return what + ": connected, TLS verified";
}

// UDP sends nothing until a record goes: resolving the name and fixing the peer is all there is.
ProbeResult resolveDatagram(Network network, const std::string& address) {
  auto fd = dial(network, address);
  if (!fd) return std::unexpected(fd.error());
  return fmt::format("{} {}: resolved (datagrams are not answered)", networkName(network), address);
}

// A CA file overrides proto: with "udp" and a certificate the probe still connects over TCP with
// TLS, and proto is not even parsed. Without one, proto decides, and a name that does not parse is
// returned as the error.
ProbeResult probeNetwork(std::string_view proto, const std::string& address,
                         const std::string& ca_file, std::chrono::milliseconds limit) {
  if (!ca_file.empty()) return connectStream(Network::Tcp, address, ca_file, limit);
  auto network = parseNetwork(proto);
  if (!network) return std::unexpected(network.error());
  if (!isStream(*network)) return resolveDatagram(*network, address);
  return connectStream(*network, address, {}, limit);
}

// Host and port of a URL, the port from its scheme when it names none.
Result<HostPort> urlHostPort(const std::string& text) {
  UrlHandle url(curl_url());
  if (!url) return fail("out of memory");
  // The flag accepts schemes libcurl itself cannot transfer, since only the host and port are
  // wanted here. The error carries libcurl's reason and not the address, which may hold a secret.
  if (const CURLUcode rc =
          curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail("the address does not parse: " + curlUrlErrorText(rc));
  }
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return fail("the address names no host");
  }
  // curl_url_get allocates each string it gives, so ownership is taken straight away. The returned
  // HostPort is built before the owners release them.
  CurlString host_owner(host);
  // The result code is left unread because port stays null on failure. An https address without a
  // port gives "443" from its scheme; a scheme whose port libcurl does not know falls back to the
  // "443" below.
  curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  CurlString port_owner(port);
  return HostPort{host, port ? port : "443"};
}

// The collector's health endpoint on the host of splunk.url, without the address's query.
Result<std::string> healthUrl(const std::string& collector) {
  UrlHandle url(curl_url());
  if (!url) return fail("out of memory");
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, collector.c_str(), 0);
      rc != CURLUE_OK) {
    return fail("splunk.url does not parse: " + curlUrlErrorText(rc));
  }
  // Replaces the whole path and does not append to it: /services/collector/event?channel=1 becomes
  // /services/collector/health. A null part clears the query and the fragment; scheme, host and
  // port stay as configured.
  curl_url_set(url.get(), CURLUPART_PATH, "/services/collector/health", 0);
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) {
    return fail("splunk.url does not parse");
  }
  CurlString owner(text);
  return std::string(text);
}

// Write callback for libcurl, which may call it several times for one body. It keeps the first 512
// bytes and drops the rest: with 400 held and 300 arriving, it appends 112.
std::size_t keepAnswer(char* data, std::size_t size, std::size_t count, void* out) {
  auto* answer = static_cast<std::string*>(out);
  constexpr std::size_t kKept = 512;  // enough for the collector's short JSON
  const std::size_t n = size * count;
  if (answer->size() < kKept) answer->append(data, std::min(n, kKept - answer->size()));
  // The full count is returned even when bytes were dropped, since libcurl treats any other number
  // as a write error and aborts the transfer.
  return n;
}

// The collector's own words from {"text":"...","code":N}, quoted; the body's start otherwise.
std::string collectorText(const std::string& body) {
  // A plain text search, not a JSON parse: from {"text":"HEC is healthy","code":17} it takes what
  // stands between the two quotes after the colon. If a piece is not found, text remains the whole
  // body.
  const auto at = body.find("\"text\"");
  std::string_view text = body;
  if (at != std::string::npos) {
    const auto open = body.find('"', body.find(':', at));
    const auto close = open == std::string::npos ? open : body.find('"', open + 1);
    if (close != std::string::npos)
      text = std::string_view(body).substr(open + 1, close - open - 1);
  }
  // Cut by bytes, before the replacement below, so at most 120 characters reach the message.
  if (text.size() > 120) text = text.substr(0, 120);
  std::string printable;
  for (const char c : text) printable.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return printable;
}

}  // namespace

// RELP is tested first because it handles syslog.cert itself. The local daemon is probed only when
// both proto and certificate are empty; as proto defaults to "udp", it has to be emptied for that.
ProbeResult probeSyslog(const Store& store, std::chrono::milliseconds limit) {
  const std::string proto = store.getString("syslog.proto");
  if (proto == "relp") return probeRelp(store, limit);
  const std::string cert = store.getString("syslog.cert");
  if (proto.empty() && cert.empty()) return probeLocalSyslog();
  return probeNetwork(proto, serverAddress(store, "syslog"), cert, limit);
}

ProbeResult probeGraylog(const Store& store, std::chrono::milliseconds) {
  return resolveDatagram(Network::Udp, serverAddress(store, "graylog"));
}

// Passes no CA file, so logstash.proto alone decides between connecting and resolving.
ProbeResult probeLogstash(const Store& store, std::chrono::milliseconds limit) {
  return probeNetwork(store.getString("logstash.proto"), serverAddress(store, "logstash"), {},
                      limit);
}

ProbeResult probeSplunk(const Store& store, std::chrono::milliseconds limit) {
  auto url = healthUrl(store.getString("splunk.url"));
  if (!url) return std::unexpected(url.error());
  HttpsOptions options;
  options.proxy = ProxyRule::Direct;  // as the output connects
  options.connect_timeout = limit;
  options.timeout = limit;
  options.http1_only = true;
  CurlEasy curl = newHttpsHandle(options);
  if (!curl) return fail("out of memory");
  CURL* c = curl.get();
  // libcurl does not copy the header list, nor the answer and error buffers set below, so all
  // three must outlive curl_easy_perform.
  CurlList headers;
  const std::string authorization = "Authorization: Splunk " + store.getString("splunk.token");
  if (!appendHeader(headers, authorization.c_str())) return fail("out of memory");
  std::string answer;
  // Zeroed so that it reads as an empty string when libcurl fails without writing a message.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keepAnswer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    return fail("GET /services/collector/health: " + curlErrorText(rc, error));
  }
  // Must be a long, the type curl_easy_getinfo writes for this code. A transfer that completes can
  // still carry a refusal such as 403, hence the separate test for 200.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return fail(fmt::format("GET /services/collector/health: status {}: \"{}\"", status,
                            collectorText(answer)));
  }
  return fmt::format("collector healthy: \"{}\"", collectorText(answer));
}

// Stops at the TCP connection: no TLS handshake and no request follow, so success says nothing
// about whether the webhook is valid.
ProbeResult probeSlack(const Store& store, std::chrono::milliseconds limit) {
  // The webhook's path is its secret: only the host is told.
  auto target = urlHostPort(store.getString("slack.webhook"));
  if (!target) return fail("slack.webhook: " + target.error().message);
  // libcurl gives an IPv6 host in its brackets already.
  const std::string address = target->host + ":" + target->port;
  auto fd = dial(Network::Tcp, address, limit);
  if (!fd) return std::unexpected(fd.error());
  return fmt::format("{}: connected (nothing posted)", address);
}

}  // namespace kestrune
