#pragma once
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune {

// Every use of libcurl goes through here: one process-wide initialisation, owning handles so
// every exit path releases what libcurl hands out, and the connection rules shared by all
// clients (which roots TLS trusts, which proxy carries a request).

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Initialises libcurl for the whole process the first time it is called; later calls return at
// once. Safe from any thread.
void curlGlobalInit();

// A new easy handle, libcurl initialised first, with signals off (the handle may be used from a
// worker thread, where the resolver's alarm would hit the whole process). Null when libcurl has
// no memory for one.
CurlEasy newCurlEasy();

// How a handle finds its proxy.
enum class ProxyRule : std::uint8_t {
  Environment,  // the proxy environment variables decide (libcurl's own way)
  Setting,      // a proxy setting decides, as applyProxy describes
  Direct,       // no proxy at all, whatever the environment says
};

// The connection rules of one HTTPS client. TLS always checks the peer and its host name against
// the system's trusted roots (applyTrustedRoots).
struct HttpsOptions {
  const char* protocols = "http,https";  // schemes the handle may use, libcurl's list form
  bool follow_redirects = false;         // an answer's Location is never followed unless set
  ProxyRule proxy = ProxyRule::Environment;
  std::string_view proxy_key;    // ProxyRule::Setting: the key, named in the diagnostic
  std::string_view proxy_value;  // ProxyRule::Setting: its value
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
  std::chrono::milliseconds timeout{0};          // the whole transfer; 0: none
  bool http1_only = false;                       // HTTP/1.1 even where the peer offers HTTP/2
};

// A new easy handle (newCurlEasy) set up by those rules. Null when libcurl has no memory for one.
CurlEasy newHttpsHandle(const HttpsOptions& options);

// Appends one header line (copied); false, and the list unchanged, when memory ran out.
bool appendHeader(CurlList& list, const char* line);

// libcurl's text for a failed transfer, lower case as every error text: the handle's error
// buffer when it holds one, else the text of the code.
std::string curlErrorText(CURLcode rc, const char* buffer = nullptr);
// libcurl's text for a URL that does not parse, lower case.
std::string curlUrlErrorText(CURLUcode rc);

// Answers are read and thrown away (without this libcurl writes them on standard output).
void discardAnswers(CURL* curl);

// TLS trusts the system's roots the way other tools on Linux read them: the file that
// SSL_CERT_FILE names and the folder that SSL_CERT_DIR names, when set; libcurl's built-in
// roots otherwise. Read from the environment at each call.
void applyTrustedRoots(CURL* curl);

// The proxy rules of a client with a proxy setting (key names it in the diagnostic). Empty value:
// the proxy environment variables (http_proxy, https_proxy, no_proxy, ...) decide. A URL: every
// request goes through it and the environment is ignored. Anything that does not parse as a URL:
// a direct connection, the environment ignored too, and one line on standard error the first
// time the process meets that value (the line never repeats the value, which may hold a
// password).
void applyProxy(CURL* curl, std::string_view key, std::string_view value);

// When a connection that failed with error was the proxy's, a note that says so (empty
// otherwise): the address in libcurl's text would send the operator to the API's host. The proxy
// is the client's setting (key names it), or when that is empty the environment's for url.
std::string proxyFailureNote(std::string_view key, std::string_view configured,
                             std::string_view url, std::string_view error);

// No proxy at all, whatever the environment says.
void connectDirectly(CURL* curl);

}  // namespace kestrune
