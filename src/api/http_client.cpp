#include "api/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "config/store.hpp"
#include "util/curl_handles.hpp"
#include "util/version.hpp"

namespace kestrune {
namespace {

// Spare bytes after an answer body, so the JSON reader can parse it in place.
constexpr std::size_t kBodyPadding = 64;
// A Content-Length above this is not trusted for reserving memory up front.
constexpr std::size_t kMaxReserve = std::size_t{256} << 20;

const std::string kUserAgent = "User-Agent: VARN kestrune v" + std::string(kVersion);

void initCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool iequalsPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool iequalsSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         iequalsPrefix(text.substr(text.size() - suffix.size()), suffix);
}

bool isJsonSubtype(std::string_view subtype) {
  if (subtype.size() == 4) return iequalsPrefix(subtype, "json");
  return iequalsSuffix(subtype, "+json") || iequalsPrefix(subtype, "json-");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The address as error texts show it: no user information, query or fragment.
std::string displayAddress(CURLU* url) {
  UrlHandle copy(curl_url_dup(url));
  if (!copy) return "request";
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                         CURLUPART_FRAGMENT}) {
    curl_url_set(copy.get(), part, nullptr, 0);
  }
  char* text = nullptr;
  if (curl_url_get(copy.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return "request";
  std::string out(text);
  curl_free(text);
  return out;
}

struct Receiver {
  std::string* body = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  const size_t n = size * count;
  try {
    r->body->append(data, n);
  } catch (...) {
    return 0;  // out of memory: curl ends the transfer with a write error
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (iequalsPrefix(line, "content-length:")) {
    std::string_view v = trim(line.substr(15));
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    if (ec == std::errc() && end == v.data() + v.size() && length <= kMaxReserve) {
      try {
        r->body->reserve(length + kBodyPadding);
      } catch (...) {
        // the body grows as it arrives instead
      }
    }
  }
  return n;
}

}  // namespace

bool isJsonContentType(std::string_view contentType) {
  for (std::size_t i = 0; i < contentType.size(); ++i) {
    std::string_view rest = contentType.substr(i);
    std::size_t skip = 0;
    if (iequalsPrefix(rest, "application/")) {
      skip = 12;
    } else if (iequalsPrefix(rest, "text/")) {
      skip = 5;
    } else {
      continue;
    }
    std::string_view subtype = rest.substr(skip);
    subtype = subtype.substr(0, subtype.find(';'));
    if (isJsonSubtype(subtype)) return true;
  }
  return false;
}

AnswerTarget answerTarget(long status, std::string_view contentType) {
  if (status == 204 || !isJsonContentType(contentType)) return AnswerTarget::Nothing;
  if (status >= 200 && status <= 299) return AnswerTarget::Result;
  if (status >= 400) return AnswerTarget::Error;
  return AnswerTarget::Nothing;
}

struct ApiClient::Impl {
  CURL* curl = nullptr;
  char errors[CURL_ERROR_SIZE] = {};

  Impl() {
    initCurlOnce();
    curl = curl_easy_init();
  }
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

ApiClient::ApiClient(std::string_view proxy) : impl_(std::make_unique<Impl>()) {
  CURL* c = impl_->curl;
  if (!c) return;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->errors);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // in-memory cookies for this client only
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger reads of big answers
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read these itself; other TLS tools on Linux do.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kApiConnectTimeout).count()));
  setCallTimeout(kApiCallTimeout);
  useProxy(proxy);
}

void ApiClient::useProxy(std::string_view proxy) {
  CURL* c = impl_->curl;
  if (proxy.empty()) return;  // libcurl applies the proxy environment variables
  UrlHandle parsed(curl_url());
  const std::string text(proxy);
  CURLUcode rc =
      parsed ? curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME)
             : CURLUE_OUT_OF_MEMORY;
  if (rc != CURLUE_OK) {
    // The address may carry a password, so it is not repeated.
    std::fprintf(stderr, "api.proxy is not a valid URL (%s); connecting directly\n",
                 curl_url_strerror(rc));
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // "" also turns the environment's proxies off
    return;
  }
  curl_easy_setopt(c, CURLOPT_PROXY, text.c_str());  // libcurl copies it
}

ApiClient::~ApiClient() = default;
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;

void ApiClient::setCallTimeout(std::chrono::milliseconds limit) {
  if (!impl_) return;
  if (impl_->curl)
    curl_easy_setopt(impl_->curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

Result<ApiAnswer> ApiClient::send(std::string_view method, const std::string& url,
                                  std::string_view body) {
  const std::string what(method);
  CURL* c = impl_ ? impl_->curl : nullptr;
  if (!c) return fail(what + " request: cannot create an HTTP client");

  UrlHandle address(curl_url());
  if (!address) return fail(what + " request: out of memory");
  if (CURLUcode rc = curl_url_set(address.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return fail(what + " request: unsupported address: " + curl_url_strerror(rc));
  }
  const std::string shown = what + " " + displayAddress(address.get());
  curl_easy_setopt(c, CURLOPT_CURLU, address.get());

  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Never a null pointer: curl would read the body from standard input instead.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : what.c_str());
  }

  HeaderList headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  add("Accept: application/json");
  add("Content-Type: application/json");
  add(kUserAgent);
  add("Expect:");  // send the body at once, without waiting for 100 Continue
  if (!trim(bearer_).empty()) {
    // A token from an answer must not be able to add header lines of its own.
    if (bearer_.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(shown + ": the bearer token holds a line break and cannot be sent");
    }
    add("Authorization: Bearer " + bearer_);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  ApiAnswer answer;
  Receiver receiver{&answer.body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiver);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &receiver);

  impl_->errors[0] = '\0';
  const CURLcode rc = curl_easy_perform(c);
  // The header list and address die with this call; curl must not keep pointers to them.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
  if (rc != CURLE_OK) {
    const char* reason = impl_->errors[0] ? impl_->errors : curl_easy_strerror(rc);
    return fail(shown + ": " + reason);
  }

  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  char* redirect = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
  if (isRedirect(answer.status) && redirect) {
    return fail(shown + ": redirect refused (status " + std::to_string(answer.status) + ")");
  }
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    answer.contentType = type;
  }
  if (answer.body.capacity() < answer.body.size() + kBodyPadding) {
    answer.body.reserve(answer.body.size() + kBodyPadding);
  }
  return answer;
}

ApiClient NewApiClient() { return ApiClient(config().getString("api.proxy")); }

}  // namespace kestrune
