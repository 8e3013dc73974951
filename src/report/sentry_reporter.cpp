#include "report/sentry_reporter.hpp"

#include <sys/random.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <random>

#include "json/json_writer.hpp"
#include "util/host_name.hpp"
#include "util/version.hpp"

namespace kestrune {
namespace {

// 32 lower-case hex digits from the kernel's secure random source.
std::string newEventId() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    std::random_device device;  // also backed by the kernel's source on Linux
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (const unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

std::string utcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::array<char, 32> buf{};
  const auto n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf.data(), n);
}

std::string clientName() { return "kestrune/" + std::string(kVersion); }

std::string authHeader(const Dsn& dsn) {
  std::string h = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + clientName() +
                  ", sentry_key=" + dsn.public_key;
  if (!dsn.secret_key.empty()) h += ", sentry_secret=" + dsn.secret_key;
  return h;
}

CurlList storeHeaders(const std::string& auth_header) {
  CurlList headers;
  appendHeader(headers, auth_header.c_str());
  appendHeader(headers, "Content-Type: application/json");
  return headers;
}

// Aborts a transfer in flight when the reporter is being destroyed.
int abortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

}  // namespace

SentryReporter::SentryReporter(Dsn dsn, SentryOptions options)
    : dsn_(std::move(dsn)),
      options_(std::move(options)),
      store_url_(dsn_.storeUrl()),
      auth_header_(authHeader(dsn_)),
      server_name_(hostName().value_or("")),
      headers_(storeHeaders(auth_header_)),
      curl_(storeClient()),
      pool_({.capacity = options_.queue_capacity, .policy = OverflowPolicy::DropNew, .threads = 1},
            [this](std::string& body) { deliver(body); }) {}

// One handle, set up before the worker starts, for every report to the store endpoint.
CurlEasy SentryReporter::storeClient() {
  HttpsOptions https;
  https.connect_timeout = options_.connect_timeout;
  https.timeout = options_.request_timeout;
  CurlEasy curl = newHttpsHandle(https);
  CURL* c = curl.get();
  if (!c) return curl;
  curl_easy_setopt(c, CURLOPT_URL, store_url_.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, clientName().c_str());
  discardAnswers(c);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stopping_);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error_);
  return curl;
}

SentryReporter::~SentryReporter() {
  stopping_ = true;
  pool_.stop();
}

void SentryReporter::capture(const Error& error) { pool_.submit(renderEvent(error)); }

bool SentryReporter::flush(std::chrono::milliseconds limit) { return pool_.drain(limit); }

std::string SentryReporter::renderEvent(const Error& error) const {
  std::string body;
  body.reserve(256 + error.message.size());
  JsonWriter w(body);
  w.beginObject();
  w.key("event_id").string(newEventId());
  w.key("timestamp").string(utcTimestamp());
  w.key("platform").string("native");
  w.key("level").string("error");
  w.key("logger").string("kestrune");
  w.key("message").string(error.message);
  w.key("release").string(options_.release);
  w.key("environment").string(options_.environment);
  if (!server_name_.empty()) w.key("server_name").string(server_name_);
  if (error.kind != ErrorKind::None) {
    w.key("tags").beginObject().key("kind").string(kindText(error.kind)).endObject();
  }
  w.key("sdk").beginObject().key("name").string("kestrune").key("version").string(kVersion);
  w.endObject();
  w.endObject();
  return body;
}

void SentryReporter::deliver(const std::string& body) {
  // Reports still queued when the reporter goes away are dropped, not awaited.
  if (!curl_ || stopping_) return;
  CURL* c = curl_.get();
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_error_[0] = '\0';
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);  // the body goes with this call
  if (rc != CURLE_OK) {
    if (!stopping_) tellFailure(curlErrorText(rc, curl_error_));
  } else if (status < 200 || status >= 300) {
    tellFailure("the service answered status " + std::to_string(status));
  } else {
    ++delivered_;
    last_failure_.clear();
  }
}

// A service that stays unreachable would otherwise repeat the same line for every report.
void SentryReporter::tellFailure(std::string reason) {
  if (reason == last_failure_) return;
  last_failure_ = std::move(reason);
  if (options_.on_failure) options_.on_failure(last_failure_);
}

Result<ErrorReporterPtr> makeErrorReporter(const SentryOptions& options) {
  if (options.dsn.empty()) return makeDroppingReporter();
  auto dsn = parseDsn(options.dsn);
  if (!dsn) return std::unexpected(dsn.error());
  return ErrorReporterPtr(std::make_unique<SentryReporter>(std::move(*dsn), options));
}

}  // namespace kestrune
