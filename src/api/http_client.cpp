#include "api/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "api/url.hpp"
#include "util/curl.hpp"
#include "util/sleep_interrupt.hpp"
#include "util/unicode_space.hpp"
#include "util/version.hpp"

namespace kestrune {
namespace {

const std::string kUserAgent = "User-Agent: VARN kestrune v" + std::string(kVersion);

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

// A receive buffer that grew past this is freed after its answer rather than kept for the next.
constexpr std::size_t kRetainedBodyBytes = std::size_t{1} << 20;
// libcurl's receive size: a large plain answer arrives in reads (and callbacks) of up to 512 KiB
// instead of 16 KiB.
constexpr long kReceiveBufferBytes = 512L * 1024;

// The receive buffer kept between calls of this thread.
AnswerBuffer& spareBody() {
  thread_local AnswerBuffer spare;
  return spare;
}

struct Receiver {
  AnswerBuffer* body = nullptr;
  std::size_t limit = kDefaultMaxAnswerBytes;
  bool overLimit = false;
  bool outOfMemory = false;
  std::optional<std::int64_t>* date = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  const size_t n = size * count;
  // Counted after decompression, so an inflating answer is refused as soon as it passes the limit.
  if (n > r->limit - r->body->size()) {
    r->overLimit = true;
    return 0;  // curl ends the transfer with a write error
  }
  if (!r->body->append(data, n)) {
    r->outOfMemory = true;
    return 0;
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (iequalsPrefix(line, "date:")) {
    // The peer's clock, which the caller compares with ours; a date that does not read is none.
    const std::string value(trim(line.substr(5)));
    const time_t when = curl_getdate(value.c_str(), nullptr);
    *r->date = when == -1 ? std::nullopt : std::optional<std::int64_t>(when);
  }
  if (iequalsPrefix(line, "content-length:")) {
    std::string_view v = trim(line.substr(15));
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    // Only room made ready (the buffer caps it at the limit): a length that lies costs nothing
    // resident, and a compressed answer grows past it as it is inflated.
    if (ec == std::errc() && end == v.data() + v.size()) r->body->reserve(length);
  }
  return n;
}

// Called by curl at least once a second while a transfer runs: a stop of the process ends the
// exchange instead of waiting out the call's time limit.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return sleepsInterrupted() ? 1 : 0;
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

namespace {

// A request checked and built, before anything of it is handed to the handle.
struct PreparedRequest {
  std::string method;
  std::string shown;  // method and address as error texts show them
  UrlHandle address;
  CurlList headers;
};

Result<PreparedRequest> prepare(std::string_view method, const std::string& url,
                                const std::string& bearer) {
  PreparedRequest request{std::string(method), {}, UrlHandle(curl_url()), {}};
  const std::string& what = request.method;
  if (!request.address) return fail(what + " request: out of memory");
  if (CURLUcode rc = curl_url_set(request.address.get(), CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK) {
    return fail(what + " request: unsupported address: " + curlUrlErrorText(rc));
  }
  request.shown = what + " " + displayAddress(request.address.get());

  std::string authorization;
  if (!isBlank(bearer)) {
    // A token from an answer must not be able to add header lines of its own.
    if (bearer.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(request.shown + ": the bearer token holds a line break and cannot be sent");
    }
    authorization = "Authorization: Bearer " + bearer;
  }
  bool built = true;
  for (const char* line : {"Accept: application/json", "Content-Type: application/json",
                           kUserAgent.c_str(), "Expect:"})  // Expect: no wait for 100 Continue
    built = built && appendHeader(request.headers, line);
  if (!authorization.empty()) built = built && appendHeader(request.headers, authorization.c_str());
  if (!built) return fail(request.shown + ": out of memory");
  return request;
}

// Hands the request to the handle, runs it, and takes every pointer into this call's data back
// from the handle before returning, so that nothing a later call frees stays behind in it.
Result<ApiAnswer> perform(CURL* c, char* errors, const PreparedRequest& request,
                          std::string_view body, std::size_t limit) {
  ApiAnswer answer;
  answer.body = std::move(spareBody());
  if (!answer.body.setLimit(limit)) return fail(request.shown + ": out of memory for the answer");
  Receiver receiver{&answer.body, limit, false, false, &answer.dateSeconds};
  struct Detach {
    CURL* c;
    ~Detach() {
      curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
    }
  } detach{c};

  curl_easy_setopt(c, CURLOPT_CURLU, request.address.get());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Never a null pointer: curl would read the body from standard input instead. COPYPOSTFIELDS
    // keeps no pointer to the caller's body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST,
                     request.method == "POST" ? nullptr : request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, request.headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiver);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &receiver);

  errors[0] = '\0';
  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      return fail(request.shown + ": abandoned, the process is stopping",
                  ErrorKind::AbandonedForStop);
    }
    if (receiver.overLimit) {
      return fail(request.shown + ": the answer is larger than api.max_answer_bytes (" +
                  std::to_string(limit) + " bytes)");
    }
    if (receiver.outOfMemory) return fail(request.shown + ": out of memory for the answer");
    return fail(request.shown + ": " + curlErrorText(rc, errors));
  }
  return answer;
}

// Reads what the handle learnt about the answer: status, redirect, content type.
Result<ApiAnswer> collect(CURL* c, const PreparedRequest& request, ApiAnswer answer) {
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.request = request.shown;
  char* redirect = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
  if (isRedirect(answer.status) && redirect) {
    return fail(request.shown + ": redirect refused (status " + std::to_string(answer.status) +
                ")");
  }
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    answer.contentType = type;
  }
  return answer;
}

}  // namespace

struct ApiClient::Impl {
  CurlEasy curl;
  char errors[CURL_ERROR_SIZE] = {};  // libcurl's words for the last failure
  std::string proxy;                  // the api.proxy setting, to name it when it fails
};

ApiClient::ApiClient(std::string_view proxy) : impl_(std::make_unique<Impl>()) {
  HttpsOptions https;
  https.proxy = ProxyRule::Setting;
  https.proxy_key = "api.proxy";
  https.proxy_value = proxy;
  https.connect_timeout = kApiConnectTimeout;
  impl_->curl = newHttpsHandle(https);
  CURL* c = impl_->curl.get();
  if (!c) return;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->errors);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // in-memory cookies for this client only
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  setCallTimeout(kApiCallTimeout);
  impl_->proxy = proxy;
}

ApiClient::~ApiClient() = default;
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;

void ApiClient::setCallTimeout(std::chrono::milliseconds limit) {
  if (impl_ && impl_->curl)
    curl_easy_setopt(impl_->curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

Result<ApiAnswer> ApiClient::send(std::string_view method, const std::string& url,
                                  std::string_view body) {
  CURL* c = impl_ ? impl_->curl.get() : nullptr;
  if (!c) return fail(std::string(method) + " request: cannot create an HTTP client");
  auto request = prepare(method, url, bearer_);
  if (!request) return std::unexpected(std::move(request.error()));
  auto answer = perform(c, impl_->errors, *request, body, max_answer_bytes_);
  if (!answer) {
    if (answer.error().kind != ErrorKind::AbandonedForStop) {
      auto& message = answer.error().message;
      message += proxyFailureNote("api.proxy", impl_->proxy, url, message);
    }
    return answer;
  }
  return collect(c, *request, std::move(*answer));
}

void recycleAnswerBody(AnswerBuffer body) {
  if (body.committed() > kRetainedBodyBytes) return;  // freed here
  body.clear();
  if (body.committed() >= spareBody().committed()) spareBody() = std::move(body);
}

ApiClient NewApiClient(const ApiSettings& settings) {
  ApiClient client(settings.proxy);
  const std::int64_t limit = settings.max_answer_bytes;
  if (limit > 0) client.setMaxAnswerBytes(static_cast<std::size_t>(limit));
  return client;
}

}  // namespace kestrune
