#include "outputs/splunk_output.hpp"

#include <curl/curl.h>

#include <array>
#include <random>

#include "util/curl.hpp"

namespace kestrune {
namespace {

// An error answer's body becomes the error's text; a hostile collector must not make it huge.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

std::size_t keepAnswer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (answer->size() < kMaxAnswerBytes) {
    answer->append(data, std::min(n, kMaxAnswerBytes - answer->size()));
  }
  return n;  // the rest is read and dropped, so the connection stays usable
}

// A random (version 4) UUID, made once per process: a collector whose token asks for indexer
// acknowledgement refuses every post without a channel, and one channel per sender is its rule.
const std::string& requestChannel() {
  static const std::string channel = [] {
    std::array<unsigned char, 16> bytes{};
    std::random_device source;  // the system's random source
    for (auto& b : bytes) b = static_cast<unsigned char>(source());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
      out.push_back(kHex[bytes[i] >> 4]);
      out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
  }();
  return channel;
}

CurlList collectorHeaders(const std::string& token) {
  CurlList headers;
  const std::string authorization = "Authorization: Splunk " + token;
  const std::string channel = "X-Splunk-Request-Channel: " + requestChannel();
  // libcurl would otherwise ask for "100 Continue" before a larger body and wait for it.
  for (const char* line :
       {"Content-Type: application/json", authorization.c_str(), channel.c_str(), "Expect:"})
    if (!appendHeader(headers, line)) return nullptr;
  return headers;
}

// Every libcurl option of the collector's connection, in one place.
CurlEasy newCollectorHandle(const SplunkSettings& settings, curl_slist* headers,
                            std::string* answer) {
  CurlEasy curl = newCurlEasy();
  CURL* c = curl.get();
  if (!c) return curl;
  curl_easy_setopt(c, CURLOPT_URL, settings.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  connectDirectly(c);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  applyTrustedRoots(c);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keepAnswer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, answer);
  return curl;
}

}  // namespace

Result<HookPtr> makeSplunkOutput(SplunkSettings settings, OutputEnv env) {
  return std::make_unique<SplunkOutput>(std::move(settings), std::move(env));
}

SplunkOutput::SplunkOutput(SplunkSettings settings, OutputEnv env)
    : settings_(std::move(settings)), env_(std::move(env)), counters_(env_.countersRef()) {
  headers_ = collectorHeaders(settings_.token);
  curl_ = newCollectorHandle(settings_, headers_.get(), &answer_);
}

SplunkOutput::~SplunkOutput() = default;

Outcome SplunkOutput::fire(const Record& record) {
  CURL* c = curl_.get();
  if (!c || !headers_) {
    bump(counters_.failed);
    return Outcome::retry(Error{"splunk: cannot create an HTTP client", {}});
  }
  body_.clear();
  appendSplunkBody(body_, record, env_.clockRef().now().unix_seconds, settings_.envelope);
  answer_.clear();
  char errors[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    bump(counters_.failed);
    return Outcome::retry(Error{"splunk: " + curlErrorText(rc, errors), {}});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) {
    bump(counters_.sent);
    return Outcome::delivered();
  }
  bump(counters_.failed);
  // An empty answer would leave the complaint without a reason.
  Error why{answer_.empty() ? "splunk: HTTP status " + std::to_string(status) : answer_, {}};
  if (status == 429 || status >= 500) return Outcome::retry(std::move(why));
  return Outcome::rejected(std::move(why));
}

}  // namespace kestrune
