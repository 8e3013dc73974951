/*
 * Builds libcurl handles for HTTPS requests and words their failures for the user. newHttpsHandle
 * gets a handle from newCurlEasy, which first runs the process-wide initialisation, then applies
 * protocols, redirects, proxy rule, time limits and certificate checks to it. After a failed
 * transfer, proxyFailureNote looks up the proxy again from the setting or the environment to tell
 * whether the proxy was the address that failed.
 */
#include "util/curl.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "util/errno_text.hpp"

namespace kestrune {
namespace {

// True the first time a process asks about this text.
bool firstTimeSeen(std::string_view text) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mu);
  if (seen.contains(text)) return false;
  seen.emplace(text);
  return true;
}

}  // namespace

void curlGlobalInit() {
  static std::once_flag once;
  // Threads that arrive together wait here until the one initialisation has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy newCurlEasy() {
  curlGlobalInit();
  CurlEasy curl(curl_easy_init());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  if (curl) curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  return curl;
}

bool appendHeader(CurlList& list, const char* line) {
  curl_slist* longer = curl_slist_append(list.get(), line);
  // A failed append leaves the old nodes untouched, and list still owns them.
  if (!longer) return false;
  (void)list.release();  // the old nodes belong to the longer list now
  list.reset(longer);
  return true;
}

void discardAnswers(CURL* curl) {
  // Claiming every byte as consumed matters: a smaller count makes libcurl abort the transfer with
  // a write error. The plus sign turns the lambda into the plain function pointer that a variadic
  // call needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
}

void applyTrustedRoots(CURL* curl) {
  // libcurl does not read these itself; OpenSSL-based tools on Linux do.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
}

std::string curlErrorText(CURLcode rc, const char* buffer) {
  return lowerCaseErrorText(buffer && buffer[0] ? buffer : curl_easy_strerror(rc));
}

std::string curlUrlErrorText(CURLUcode rc) { return lowerCaseErrorText(curl_url_strerror(rc)); }

void applyProxy(CURL* curl, std::string_view key, std::string_view value) {
  if (value.empty()) return;  // libcurl applies the proxy environment variables
  const std::string text(value);
  UrlHandle parsed(curl_url());
  // Parsed only to check the text. Schemes the URL parser does not support, such as socks5, pass,
  // but no scheme is guessed, so a bare proxy:3128 is refused.
  const CURLUcode rc =
      parsed ? curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME)
             : CURLUE_OUT_OF_MEMORY;
  if (rc != CURLUE_OK) {
    // The key is part of the text, so the same bad value under two keys is reported once for each.
    if (firstTimeSeen(std::string(key) + '\n' + text))
      std::fprintf(stderr,
                   "%.*s is not a valid URL (%s): write it as http://host:port; connecting "
                   "directly\n",
                   static_cast<int>(key.size()), key.data(), curlUrlErrorText(rc).c_str());
    connectDirectly(curl);
    return;
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, text.c_str());  // libcurl copies it
}

namespace {

// The host and port of a proxy setting as a connection error names them ("host port 3128"); empty
// when it does not parse.
std::string proxyAddress(const std::string& proxy) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(),
                           CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  // CurlString takes over the buffer libcurl allocated and frees it once the text has been copied.
  std::string address = CurlString(host).get();
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    address += " port " + std::string(CurlString(port).get());
  }
  return address;
}

}  // namespace

// Returns a note only when the error names the proxy's own address: with the proxy above, "failed
// to connect to proxy port 3128" contains "to proxy port 3128" and matches. An error about another
// host gives an empty string.
std::string proxyFailureNote(std::string_view key, std::string_view configured,
                             std::string_view url, std::string_view error) {
  std::string source(key);
  std::string proxy(configured);
  if (proxy.empty()) {
    // The variables libcurl reads, in its order; it never reads HTTP_PROXY in upper case.
    const bool https = url.starts_with("https:");
    for (const char* name : {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "",
                             "all_proxy", "ALL_PROXY"}) {
      // The empty name fills the upper-case slot for a URL that is not https and is skipped. A
      // variable set to an empty value counts as unset, so the search goes on.
      const char* value = *name ? std::getenv(name) : nullptr;
      if (value && *value) {
        source = name;
        proxy = value;
        break;
      }
    }
  }
  if (proxy.empty()) return {};
  const std::string address = proxyAddress(proxy);
  if (address.empty() || error.find("to " + address) == std::string_view::npos) return {};
  return "; that address is the proxy's (" + source + "), not the API's: is the proxy running?";
}

void connectDirectly(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // "" also turns the environment's proxies off
}

CurlEasy newHttpsHandle(const HttpsOptions& options) {
  CurlEasy curl = newCurlEasy();
  CURL* c = curl.get();
  // A null handle goes back to the caller, who must test for it.
  if (!c) return curl;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  // Redirects are held to the same protocols, so an answer cannot send the request on to a scheme
  // the caller did not allow.
  if (options.follow_redirects) curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols);
  switch (options.proxy) {
    case ProxyRule::Environment:
      break;
    case ProxyRule::Setting:
      applyProxy(c, options.proxy_key, options.proxy_value);
      break;
    case ProxyRule::Direct:
      connectDirectly(c);
      break;
  }
  // Zero or less leaves libcurl's own default in force, here and for the total limit below.
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  }
  if (options.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (options.http1_only) {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, which the chain check above does
  // not cover.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  applyTrustedRoots(c);
  return curl;
}

}  // namespace kestrune
