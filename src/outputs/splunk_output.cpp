#include "outputs/splunk_output.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "outputs/runtime/output_runtime.hpp"
#include "outputs/splunk_ack.hpp"
#include "util/append_int.hpp"
#include "util/curl.hpp"
#include "util/peer_text.hpp"
#include "util/quote.hpp"

namespace kestrune {
namespace {

// An error answer's body becomes the error's text; a hostile collector must not make it huge.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// The runtime looks at batches waiting for acknowledgement at least this often, so that one past
// its timeout is posted again without much delay; the collector is asked only every ack_poll.
constexpr std::chrono::milliseconds kLongestAckPoll{250};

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

// The collector's acknowledgement endpoint beside its event endpoint: same scheme, host and port.
std::string ackUrl(const std::string& event_url) {
  CURLU* url = curl_url();
  std::string out;
  if (url && curl_url_set(url, CURLUPART_URL, event_url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_PATH, "/services/collector/ack", 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_QUERY, nullptr, 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
    curl_free(text);
  }
  curl_url_cleanup(url);
  return out;
}

// What the transport has to tell the operator about acknowledgement (it never logs itself).
using Notice = std::function<void(std::string message, Fields fields)>;

// A post answered with an ackId, waiting for the collector to say it is indexed: the records'
// tickets and rendered bytes, kept to post them again.
struct AckBatch {
  std::vector<Parcel> parcels;
};

class SplunkTransport final : public Transport {
 public:
  SplunkTransport(SplunkSettings settings, Clock& clock, Notice notice)
      : settings_(std::move(settings)),
        clock_(clock),
        notice_(std::move(notice)),
        ack_url_(ackUrl(settings_.url)) {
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
    const Outcome outcome = postOrWait(parcels);
    if (status_ == 400 && parcels.size() > 1) {
      for (std::size_t i = 0; i < parcels.size(); ++i) {
        outcomes[i] = postOrWait(parcels.subspan(i, 1));
      }
      return;
    }
    std::fill(outcomes.begin(), outcomes.end(), outcome);
  }

  // Batches waiting for indexer acknowledgement: asked about every ack_poll; one not acknowledged
  // within ack_timeout, or whose channel the collector lost, is posted again from here (its bytes
  // are kept), so it goes again under either delivery mode.
  void poll(const SettleInFlight& settle) override {
    if (!lost_.empty()) {
      auto lost = std::exchange(lost_, {});
      postAgain(lost, "the collector lost the channel", settle);
    }
    if (acks_.empty()) return;
    const auto now = clock_.monotonic();
    if (now - last_ask_ >= settings_.ack_poll) askAcks(settle);
    if (acks_.empty()) return;
    auto expired = acks_.takeExpired(clock_.monotonic() - settings_.ack_timeout);
    if (!expired.empty())
      postAgain(expired, "no acknowledgement within splunk.ack_timeout", settle);
  }

  // A flush asks at once rather than at the next pace.
  void settleNow(const SettleInFlight& settle) override {
    if (!acks_.empty()) askAcks(settle);
  }

  // The next request starts on a new connection; batches still waiting are not known indexed.
  void close(const SettleInFlight& settle) override {
    for (auto& waiting : acks_.takeAll()) lost_.push_back(std::move(waiting));
    for (auto& waiting : std::exchange(lost_, {})) {
      settleAll(waiting.batch, settle,
                Outcome::retry(Error{"splunk: closed before the indexers acknowledged", {}}));
    }
    curl_.reset();
  }

  void interrupt() override { interrupted_.store(true, std::memory_order_relaxed); }

 private:
  // A post whose 2xx answer carries an ackId waits for the indexers (Queued); else as post().
  Outcome postOrWait(std::span<const Parcel> parcels) {
    Outcome outcome = post(parcels);
    if (outcome.delivery != Delivery::Delivered || acks_off_) return outcome;
    const auto id = parseAckId(answer_);
    if (!id) return outcome;
    // A collector that lost the channel counts its ids from 0 again: an id already waited for
    // now names this post, and the older one will never be acknowledged. It goes again at the
    // next poll.
    for (auto& stale : acks_.takeAcknowledged({*id})) lost_.push_back(std::move(stale));
    acks_.add(*id, clock_.monotonic(), AckBatch{{parcels.begin(), parcels.end()}});
    return Outcome::queued();
  }

  static void settleAll(const AckBatch& batch, const SettleInFlight& settle,
                        const Outcome& outcome) {
    for (const auto& parcel : batch.parcels) settle(parcel.ticket, outcome);
  }

  // One query for every id waited for, on the posts' handle and so on their channel. A collector
  // that lost the channel will never acknowledge its ids; one with acknowledgement off never
  // will either, but has taken the events.
  void askAcks(const SettleInFlight& settle) {
    last_ask_ = clock_.monotonic();
    if (!curl_ && !open()) return;
    ack_body_.clear();
    appendAckQuery(ack_body_, acks_.ids());
    long status = 0;
    answer_.clear();
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_URL, ack_url_.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ack_body_.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ack_body_.size()));
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(c, CURLOPT_URL, settings_.url.c_str());
    const auto code = parseCollectorCode(answer_);
    if (status >= 200 && status < 300) {
      auto indexed = parseAckAnswer(answer_);
      if (!indexed) return;  // asked again at the next pace; the timeout bounds the wait
      for (auto& waiting : acks_.takeAcknowledged(*indexed)) {
        settleAll(waiting.batch, settle, Outcome::delivered());
      }
    } else if (status == 404 || (status == 400 && code == kCollectorAckDisabled)) {
      acks_off_ = true;
      notice_(
          "Splunk collector refuses acknowledgement queries: a record counts as delivered on the "
          "collector's answer",
          {{"status", static_cast<std::int64_t>(status)}});
      for (auto& waiting : acks_.takeAll()) {
        settleAll(waiting.batch, settle, Outcome::delivered());
      }
    } else if (status == 400 && code == kCollectorInvalidChannel) {
      auto lost = acks_.takeAll();
      postAgain(lost, "the collector lost the channel", settle);
    }
  }

  using Waiting = SplunkAckWait<AckBatch>::Waiting;

  // Posts each batch again: one answered with a new ackId waits anew, any other answer settles it.
  void postAgain(std::vector<Waiting>& batches, std::string reason, const SettleInFlight& settle) {
    std::int64_t records = 0;
    for (const auto& waiting : batches) records += std::ssize(waiting.batch.parcels);
    notice_("Splunk batches not acknowledged by the indexers are posted again",
            {{"records", records}, {"reason", std::move(reason)}});
    for (auto& waiting : batches) {
      const Outcome outcome =
          curl_ || open() ? postOrWait(waiting.batch.parcels)
                          : Outcome::retry(Error{"splunk: cannot create an HTTP client", {}});
      if (outcome.delivery != Delivery::Queued) settleAll(waiting.batch, settle, outcome);
    }
  }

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
  const Notice notice_;
  const std::string ack_url_;
  CurlList headers_;
  CurlEasy curl_;
  std::atomic<bool> interrupted_{false};
  std::string body_;    // reused for every request
  std::string answer_;  // the last answer's body (an ackId, an error's reason)
  long status_ = 0;     // the last answer's status, 0 when none came
  // Indexer acknowledgement.
  SplunkAckWait<AckBatch> acks_;
  std::vector<SplunkAckWait<AckBatch>::Waiting> lost_;  // to post again: their ids were reused
  std::string ack_body_;
  std::chrono::nanoseconds last_ask_{0};
  bool acks_off_ = false;  // the collector refused the ack query: its answer is the delivery
};

}  // namespace

Result<HookPtr> makeSplunkOutput(SplunkSettings settings, OutputEnv env) {
  RuntimeSettings run{.levels = kPanicToDebug,
                      .capacity = settings.queue_capacity,
                      .when_full = OverflowPolicy::Block,
                      .batch_records = settings.batch_records,
                      .batch_bytes = settings.batch_bytes,
                      .retry = settings.retry,
                      .poll_interval = std::min(settings.ack_poll, kLongestAckPoll)};
  Notice notice = [env](std::string message, Fields fields) {
    env.tell(Level::Warning, std::move(message), std::move(fields));
  };
  auto transport =
      std::make_unique<SplunkTransport>(std::move(settings), env.clockRef(), std::move(notice));
  return std::make_unique<OutputRuntime>(std::move(transport), std::move(run), std::move(env));
}

}  // namespace kestrune
