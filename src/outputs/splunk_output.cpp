#include "outputs/splunk_output.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <random>

#include "outputs/runtime/output_runtime.hpp"
#include "util/append_int.hpp"
#include "util/curl.hpp"
#include "util/peer_text.hpp"
#include "util/quote.hpp"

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

int endWhenInterrupted(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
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
                            std::string* answer, std::atomic<bool>* interrupted) {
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
  // A stop ends an exchange under way instead of waiting out its time limit.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, endWhenInterrupted);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, interrupted);
  return curl;
}

class SplunkTransport final : public Transport {
 public:
  explicit SplunkTransport(SplunkSettings settings, Clock& clock)
      : settings_(std::move(settings)), clock_(clock) {
    headers_ = collectorHeaders(settings_.token);
  }

  std::string address() const override { return settings_.url; }

  // Rendered with time 0, so that everything after the fixed {"time":0 is the rest of the body,
  // and the time of sending goes in front when it is posted.
  bool render(const Record& record, Parcel& parcel) override {
    static constexpr std::string_view kTimeZero = R"({"time":0)";
    parcel.bytes.clear();
    appendSplunkBody(parcel.bytes, record, 0, settings_.envelope);
    parcel.bytes.erase(0, kTimeZero.size());
    return true;
  }

  bool isOpen() const override { return static_cast<bool>(curl_); }

  Result<void> open() override {
    if (!headers_) return fail("splunk: cannot create an HTTP client");
    curl_ = newCollectorHandle(settings_, headers_.get(), &answer_, &interrupted_);
    if (!curl_) return fail("splunk: cannot create an HTTP client");
    return {};
  }

  void send(std::span<Parcel> parcels, std::span<Outcome> outcomes) override {
    const Outcome outcome = post(parcels);
    if (status_ == 400 && parcels.size() > 1) {
      for (std::size_t i = 0; i < parcels.size(); ++i) outcomes[i] = post(parcels.subspan(i, 1));
      return;
    }
    std::fill(outcomes.begin(), outcomes.end(), outcome);
  }

  // The next request starts on a new connection.
  void close(const SettleInFlight&) override { curl_.reset(); }

  void interrupt() override { interrupted_.store(true, std::memory_order_relaxed); }

 private:
  // Delivered on a 2xx. Otherwise the error's text is the collector's answer (or the transfer's
  // failure), worth retrying on a transfer failure, a 429 or a 5xx, and failed for good on any
  // other status.
  Outcome post(std::span<const Parcel> parcels) {
    status_ = 0;
    CURL* c = curl_.get();
    body_.clear();
    const std::int64_t now = clock_.now().unix_seconds;
    for (const auto& parcel : parcels) {
      body_ += R"({"time":)";
      appendInt(body_, now);
      body_ += parcel.bytes;
    }
    answer_.clear();
    char errors[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) return Outcome::retry(Error{"splunk: " + curlErrorText(rc, errors), {}});
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status_);
    const long status = status_;
    if (status >= 200 && status < 300) return Outcome::delivered();
    // The answer, when there is one, is the reason: quoted and cut, as it is the collector's text
    // and must never pass for a line of ours.
    std::string text = "splunk: HTTP status " + std::to_string(status);
    if (!answer_.empty()) text += ": " + quoteText(peerExcerpt(answer_));
    Error why{std::move(text), {}};
    if (status == 429 || status >= 500) return Outcome::retry(std::move(why));
    return Outcome::rejected(std::move(why));
  }

  const SplunkSettings settings_;
  Clock& clock_;
  CurlList headers_;
  CurlEasy curl_;
  std::atomic<bool> interrupted_{false};
  std::string body_;    // reused for every request
  std::string answer_;  // the answer's body, kept only for an error status
  long status_ = 0;     // the last answer's status, 0 when none came
};

}  // namespace

Result<HookPtr> makeSplunkOutput(SplunkSettings settings, OutputEnv env) {
  RuntimeSettings run{.levels = kPanicToDebug,
                      .capacity = settings.queue_capacity,
                      .when_full = OverflowPolicy::Block,
                      .batch_records = settings.batch_records,
                      .batch_bytes = settings.batch_bytes,
                      .retry = settings.retry};
  auto transport = std::make_unique<SplunkTransport>(std::move(settings), env.clockRef());
  return std::make_unique<OutputRuntime>(std::move(transport), std::move(run), std::move(env));
}

}  // namespace kestrune
