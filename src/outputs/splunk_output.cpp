#include "outputs/splunk_output.hpp"

#include <curl/curl.h>

#include <array>
#include <random>

#include "util/append_int.hpp"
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

}  // namespace

Result<HookPtr> makeSplunkOutput(SplunkSettings settings, OutputEnv env) {
  return std::make_unique<SplunkOutput>(std::move(settings), std::move(env));
}

SplunkOutput::SplunkOutput(SplunkSettings settings, OutputEnv env)
    : settings_(std::move(settings)),
      env_(std::move(env)),
      counters_(env_.countersRef()),
      pool_({.capacity = settings_.queue_capacity,
             .policy = OverflowPolicy::Block,
             .threads = 1,
             .batch = settings_.batch_records},
            [this](std::vector<Queued>& queued) { sendAll(queued); }) {
  headers_ = collectorHeaders(settings_.token);
  curl_ = newCollectorHandle(settings_, headers_.get(), &answer_);
  ack_url_ = ackUrl(settings_.url);
  ack_curl_ = newCollectorHandle(settings_, headers_.get(), &ack_answer_);
  if (CURL* c = ack_curl_.get()) curl_easy_setopt(c, CURLOPT_URL, ack_url_.c_str());
  acker_ = std::thread([this] { runAcks(); });
}

SplunkOutput::~SplunkOutput() {
  {
    std::lock_guard lock(ack_mutex_);
    ack_stop_ = true;
  }
  ack_changed_.notify_all();
  acker_.join();  // before the pool, which it posts again to, goes
}

Outcome SplunkOutput::fire(const Record& record) {
  // Rendered with time 0, so that everything after the fixed {"time":0 is the rest of the body.
  static constexpr std::string_view kTimeZero = R"({"time":0)";
  rendered_.clear();
  appendSplunkBody(rendered_, record, 0, settings_.envelope);
  Queued queued{rendered_.substr(kTimeZero.size()), record.ticket};
  {
    std::lock_guard lock(ack_mutex_);
    ++unsettled_;
  }
  if (pool_.submitUnless(std::move(queued), [this] { return env_.isStopping(); })) {
    return Outcome::queued();
  }
  {
    std::lock_guard lock(ack_mutex_);
    --unsettled_;
  }
  // The event log tells this outcome: it is the record's own, not a queued one.
  bump(counters_.dropped);
  return Outcome::retry(Error{"splunk: queue full while stopping, record dropped", {}});
}

// Every record taken is settled once: posted and answered, acknowledged, or failed. A batch
// between its timeout and its second post is in neither the queue nor the wait, so the count,
// not the two, says when nothing is left.
bool SplunkOutput::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(ack_mutex_);
  return ack_changed_.wait_for(lock, limit, [this] { return unsettled_ == 0; });
}

// Cuts what was queued into requests of at most batch_bytes (one record at least).
void SplunkOutput::sendAll(std::vector<Queued>& queued) {
  std::size_t first = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const std::size_t size = queued[i].event.size() + 32;  // with its {"time":<seconds>
    if (i > first && bytes + size > settings_.batch_bytes) {
      send(Batch(queued).subspan(first, i - first));
      first = i;
      bytes = 0;
    }
    bytes += size;
  }
  if (first < queued.size()) send(Batch(queued).subspan(first));
}

void SplunkOutput::send(Batch batch) {
  Outcome outcome = post(batch);
  // A batch refused as malformed: the collector names only the first event it refused, so each
  // is tried alone once to find the ones refused for good. Other refusals (a wrong token, an
  // unknown index) are about the request, and would only be repeated per record.
  if (status_ == 400 && batch.size() > 1) return sendOneByOne(batch);
  if (outcome.failed()) env_.tellLine(outcome.error.message);
  if (!outcome.failed() && awaitAck(batch)) return;
  settle(batch, outcome);
}

void SplunkOutput::sendOneByOne(Batch batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Batch one = batch.subspan(i, 1);
    const Outcome outcome = post(one);
    if (outcome.failed()) env_.tellLine(outcome.error.message);
    if (!outcome.failed() && awaitAck(one)) continue;
    settle(one, outcome);
  }
}

void SplunkOutput::settle(Batch batch, const Outcome& outcome) {
  bump(outcome.failed() ? counters_.failed : counters_.sent, batch.size());
  for (const auto& queued : batch) env_.settle(queued.ticket, outcome);
  {
    std::lock_guard lock(ack_mutex_);
    unsettled_ -= std::min(unsettled_, batch.size());
  }
  ack_changed_.notify_all();
}

bool SplunkOutput::awaitAck(Batch batch) {
  const auto id = parseAckId(answer_);
  if (!id) return false;
  std::lock_guard lock(ack_mutex_);
  if (acks_off_) return false;
  acks_.add(*id, env_.clockRef().monotonic(), std::vector<Queued>(batch.begin(), batch.end()));
  return true;
}

void SplunkOutput::runAcks() {
  std::unique_lock lock(ack_mutex_);
  while (!ack_stop_) {
    ack_changed_.wait_for(lock, settings_.ack_poll, [this] { return ack_stop_.load(); });
    if (ack_stop_ || acks_.empty()) continue;
    lock.unlock();
    askAcks();
    lock.lock();
  }
}

// One query for every id waited for. Acknowledged batches are delivered; a collector that has
// lost the channel will never acknowledge its ids, and one that has acknowledgement off never
// will either, but has taken the events.
void SplunkOutput::askAcks() {
  ack_body_.clear();
  {
    std::lock_guard lock(ack_mutex_);
    appendAckQuery(ack_body_, acks_.ids());
  }
  ack_answer_.clear();
  long status = 0;
  if (CURL* c = ack_curl_.get(); c && !ack_url_.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ack_body_.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ack_body_.size()));
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  }
  const auto code = parseCollectorCode(ack_answer_);
  std::vector<std::vector<Queued>> again;
  std::vector<SplunkAckWait<std::vector<Queued>>::Waiting> delivered;
  bool turned_off = false;
  {
    std::lock_guard lock(ack_mutex_);
    if (status >= 200 && status < 300) {
      if (auto indexed = parseAckAnswer(ack_answer_)) delivered = acks_.takeAcknowledged(*indexed);
    } else if (status == 404 || (status == 400 && code == kCollectorAckDisabled)) {
      turned_off = !acks_off_;
      acks_off_ = true;
      delivered = acks_.takeAll();
    } else if (status == 400 && code == kCollectorInvalidChannel) {
      for (auto& w : acks_.takeAll()) again.push_back(std::move(w.batch));
    }
    const auto expired_before = env_.clockRef().monotonic() - settings_.ack_timeout;
    for (auto& w : acks_.takeExpired(expired_before)) again.push_back(std::move(w.batch));
  }
  if (turned_off) {
    env_.tell(Level::Warning,
              "Splunk collector refuses acknowledgement queries: a record counts as delivered "
              "on the collector's answer",
              {{"status", static_cast<std::int64_t>(status)}});
  }
  for (auto& w : delivered) settle(Batch(w.batch), Outcome::delivered());
  if (!again.empty()) {
    std::size_t records = 0;
    for (const auto& batch : again) records += batch.size();
    env_.tell(Level::Warning, "Splunk batches not acknowledged by the indexers are posted again",
              {{"records", static_cast<std::int64_t>(records)},
               {"reason", std::string(status == 400 && code == kCollectorInvalidChannel
                                          ? "the collector lost the channel"
                                          : "no acknowledgement within splunk.ack_timeout")}});
    postAgain(std::move(again));
  }
  ack_changed_.notify_all();
}

void SplunkOutput::postAgain(std::vector<std::vector<Queued>> batches) {
  for (auto& batch : batches) {
    for (auto& queued : batch) {
      const std::uint64_t ticket = queued.ticket;
      if (!pool_.submitUnless(std::move(queued),
                              [this] { return ack_stop_.load() || env_.isStopping(); })) {
        Queued lost{{}, ticket};
        settle(Batch(&lost, 1),
               Outcome::retry(Error{"splunk: not acknowledged, and stopping", {}}));
      }
    }
  }
}

// Delivered on a 2xx. Otherwise the error's text is the collector's answer (or the transfer's
// failure), worth retrying on a transfer failure, a 429 or a 5xx, and failed for good on any
// other status. The token never appears in an error.
Outcome SplunkOutput::post(Batch batch) {
  status_ = 0;
  CURL* c = curl_.get();
  if (!c || !headers_) return Outcome::retry(Error{"splunk: cannot create an HTTP client", {}});
  body_.clear();
  const std::int64_t now = env_.clockRef().now().unix_seconds;
  for (const auto& queued : batch) {
    body_ += R"({"time":)";
    appendInt(body_, now);
    body_ += queued.event;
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
  // An empty answer would leave the complaint without a reason.
  Error why{answer_.empty() ? "splunk: HTTP status " + std::to_string(status) : answer_, {}};
  if (status == 429 || status >= 500) return Outcome::retry(std::move(why));
  return Outcome::rejected(std::move(why));
}

}  // namespace kestrune
