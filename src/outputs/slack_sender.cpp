#include "outputs/slack_sender.hpp"

#include <algorithm>
#include <utility>

#include "log/logger.hpp"
#include "report/error_reporter.hpp"
#include "util/append_int.hpp"
#include "util/clock.hpp"

namespace kestrune {
namespace {

CurlList webhookHeaders() {
  CurlList headers;
  appendHeader(headers, "Content-Type: application/json; charset=utf-8");
  // Without this libcurl asks for "100 Continue" before larger bodies and may wait a second.
  appendHeader(headers, "Expect:");
  return headers;
}

// Failures that no later try can mend: the address or the TLS trust is wrong.
bool permanent(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_FAILED_INIT:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct SlackSender::Outcome {
  enum class Kind { Delivered, RateLimited, Transient, Permanent };
  Kind kind = Kind::Permanent;
  long status = 0;  // 0 when no answer came
  CURLcode transport = CURLE_OK;
  std::chrono::seconds retry_after{0};  // a 429's Retry-After, 0 when none
};

SlackSender::SlackSender(Options options)
    : options_(options),
      clock_(options.clock ? *options.clock : systemClock()),
      headers_(webhookHeaders()),
      pool_({.capacity = options.queue_capacity,
             .policy = options.policy,
             .threads = options.threads},
            [this](Post& post) { deliver(post); }) {}

bool SlackSender::post(std::string url, std::string body) {
  if (pool_.submit(Post{std::move(url), std::move(body)})) return true;
  bump(counters_.dropped);
  return false;
}

void SlackSender::deliver(Post& post) {
  int rate_limited = 0;
  int failures = 0;
  std::chrono::seconds backoff = options_.first_backoff;
  for (int attempts = 1;; ++attempts) {
    const Outcome outcome = tryOnce(post);
    std::chrono::seconds wait{0};
    switch (outcome.kind) {
      case Outcome::Kind::Delivered:
        bump(counters_.sent);
        return;
      case Outcome::Kind::RateLimited:
        if (++rate_limited > options_.rate_limit_retries) return giveUp(outcome, attempts);
        wait = outcome.retry_after > std::chrono::seconds{0} ? outcome.retry_after
                                                             : options_.retry_after_default;
        wait = std::min(wait, options_.retry_after_cap);
        break;
      case Outcome::Kind::Transient:
        if (++failures > options_.failure_retries) return giveUp(outcome, attempts);
        wait = backoff;
        backoff *= 2;
        break;
      case Outcome::Kind::Permanent:
        return giveUp(outcome, attempts);
    }
    retried_.fetch_add(1, std::memory_order_relaxed);
    clock_.sleep(wait);
  }
}

SlackSender::Outcome SlackSender::tryOnce(const Post& post) {
  // One handle per worker thread keeps the connection to the webhook open between posts. A
  // worker serves one sender all its life, so the handle's fixed settings hold.
  thread_local const CurlEasy curl = [this] {
    CurlEasy made = newCurlEasy();
    if (CURL* c = made.get()) {
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.post_timeout.count()));
      discardAnswers(c);
      applyTrustedRoots(c);
    }
    return made;
  }();
  Outcome outcome;
  CURL* c = curl.get();
  if (!c) {
    outcome.kind = Outcome::Kind::Transient;
    outcome.transport = CURLE_OUT_OF_MEMORY;
    return outcome;
  }
  curl_easy_setopt(c, CURLOPT_URL, post.url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  outcome.transport = curl_easy_perform(c);
  // The post's strings go with it; the handle must not keep pointers to them.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  if (outcome.transport != CURLE_OK) {
    outcome.kind =
        permanent(outcome.transport) ? Outcome::Kind::Permanent : Outcome::Kind::Transient;
    return outcome;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (outcome.status >= 200 && outcome.status < 300) {
    outcome.kind = Outcome::Kind::Delivered;
  } else if (outcome.status == 429) {
    outcome.kind = Outcome::Kind::RateLimited;
    curl_off_t after = 0;  // seconds, from either form of the header; 0 when absent
    if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0)
      outcome.retry_after = std::chrono::seconds{after};
  } else if (outcome.status >= 500) {
    outcome.kind = Outcome::Kind::Transient;
  } else {
    outcome.kind = Outcome::Kind::Permanent;  // 4xx: the webhook refuses this post for good
  }
  return outcome;
}

void SlackSender::giveUp(const Outcome& outcome, int attempts) {
  failed_.fetch_add(1, std::memory_order_relaxed);
  bump(counters_.failed);
  std::string text = "slack post: ";
  if (outcome.transport != CURLE_OK) {
    // The code's own text: unlike the error buffer it never names the host, which is part of
    // the secret webhook address.
    text += curlErrorText(outcome.transport);
  } else {
    text += "status ";
    appendInt(text, outcome.status);
  }
  text += " after ";
  appendInt(text, attempts);
  text += attempts == 1 ? " attempt" : " attempts";
  reporter().capture(Error{text, {}});
  // A sender thread: the application log has its own lock. The event log is never touched here,
  // since the Slack hook queues posts while holding that log's lock.
  Fields fields{{"error", Error{text, {}}}};
  if (outcome.status != 0) fields.set("status", static_cast<std::int64_t>(outcome.status));
  AppLogger().error("Slack post failed", std::move(fields));
}

SlackSender& slackSender() {
  static SlackSender* sender = new SlackSender();
  return *sender;
}

}  // namespace kestrune
