#include "outputs/slack_sender.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "util/append_int.hpp"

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

// Slack's reason for a refusal is a short word in the answer body ("no_service",
// "invalid_payload", "channel_not_found"). Only that much is kept: anything else (a proxy's page,
// say) is dropped rather than logged, since it might echo the secret webhook address.
constexpr std::size_t kReasonBytes = 64;

std::size_t keepReason(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  if (auto* answer = static_cast<std::string*>(user); answer && answer->size() <= kReasonBytes) {
    answer->append(data, std::min(n, kReasonBytes + 1 - answer->size()));
  }
  return n;
}

std::string slackReason(std::string_view answer) {
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
    answer.remove_suffix(1);
  const bool word =
      !answer.empty() && answer.size() <= kReasonBytes && std::ranges::all_of(answer, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      });
  return word ? std::string(answer) : std::string();
}

}  // namespace

struct SlackSender::Attempt {
  enum class Kind { Delivered, RateLimited, Transient, Permanent };
  Kind kind = Kind::Permanent;
  long status = 0;  // 0 when no answer came
  CURLcode transport = CURLE_OK;
  std::chrono::seconds retry_after{0};  // a 429's Retry-After, 0 when none
  std::string reason;                   // Slack's word for a refusal, when it gave one
};

SlackSender::SlackSender(Settings settings, OutputEnv env)
    : settings_(settings),
      env_(std::move(env)),
      counters_(env_.countersRef()),
      clock_(env_.clockRef()),
      headers_(webhookHeaders()),
      health_(env_, "slack webhook", RetryPolicy{}),
      pool_({.capacity = settings.queue_capacity,
             .policy = settings.policy,
             .threads = settings.threads},
            [this](Post& post) { deliver(post); }) {}

bool SlackSender::post(std::string url, std::string body, std::uint64_t ticket) {
  Post item{std::move(url), std::move(body), ticket};
  bool queued = false;
  bool waited = false;
  if (settings_.policy == OverflowPolicy::Block) {
    // The stop flag is set by a signal handler, which cannot wake a waiting thread: the wait asks
    // it every slice, so a stop is never held by a webhook that stopped answering.
    queued = pool_.submitUnless(std::move(item), [&] {
      waited = true;
      if (!told_full_.exchange(true)) {
        env_.tell(Level::Warning, "Slack queue full, waiting for a free slot",
                  {{"capacity", static_cast<std::int64_t>(settings_.queue_capacity)}});
      }
      return env_.isStopping();
    });
  } else {
    queued = pool_.submit(std::move(item));
  }
  if (queued && !waited) told_full_.store(false, std::memory_order_relaxed);
  if (queued) return true;
  bump(counters_.dropped);
  env_.settle(ticket, Outcome::retry(Error{"slack: post dropped", {}}));
  return false;
}

void SlackSender::deliver(Post& post) {
  {
    std::lock_guard lock(health_mutex_);
    if (health_.down() && !health_.due()) {
      health_.failedWhileDown(1);
      bump(counters_.failed);
      env_.settle(post.ticket, Outcome::retry(health_.lastError()));
      return;
    }
  }
  int rate_limited = 0;
  int failures = 0;
  std::chrono::seconds backoff = settings_.first_backoff;
  for (int attempts = 1;; ++attempts) {
    const Attempt outcome = tryOnce(post);
    std::chrono::seconds wait{0};
    switch (outcome.kind) {
      case Attempt::Kind::Delivered:
        noteDelivered();
        bump(counters_.sent);
        env_.settle(post.ticket, Outcome::delivered());
        return;
      case Attempt::Kind::RateLimited:
        if (++rate_limited > settings_.rate_limit_retries) return giveUp(post, outcome, attempts);
        wait = outcome.retry_after > std::chrono::seconds{0} ? outcome.retry_after
                                                             : settings_.retry_after_default;
        wait = std::min(wait, settings_.retry_after_cap);
        break;
      case Attempt::Kind::Transient:
        if (++failures > settings_.failure_retries) return giveUp(post, outcome, attempts);
        wait = backoff;
        backoff *= 2;
        break;
      case Attempt::Kind::Permanent:
        return giveUp(post, outcome, attempts);
    }
    retried_.fetch_add(1, std::memory_order_relaxed);
    clock_.sleep(wait);
  }
}

void SlackSender::noteDelivered() {
  std::lock_guard lock(health_mutex_);
  health_.succeeded();
}

SlackSender::Attempt SlackSender::tryOnce(const Post& post) {
  // One handle per worker thread keeps the connection to the webhook open between posts. A
  // worker serves one sender all its life, so the handle's fixed settings hold.
  thread_local const CurlEasy curl = [this] {
    CurlEasy made = newCurlEasy();
    if (CURL* c = made.get()) {
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.post_timeout.count()));
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keepReason);
      applyTrustedRoots(c);
    }
    return made;
  }();
  Attempt outcome;
  CURL* c = curl.get();
  if (!c) {
    outcome.kind = Attempt::Kind::Transient;
    outcome.transport = CURLE_OUT_OF_MEMORY;
    return outcome;
  }
  curl_easy_setopt(c, CURLOPT_URL, post.url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  std::string answer;
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  outcome.transport = curl_easy_perform(c);
  // The post's strings go with it; the handle must not keep pointers to them.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);

  if (outcome.transport != CURLE_OK) {
    outcome.kind =
        permanent(outcome.transport) ? Attempt::Kind::Permanent : Attempt::Kind::Transient;
    return outcome;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (outcome.status < 200 || outcome.status >= 300) outcome.reason = slackReason(answer);
  if (outcome.status >= 200 && outcome.status < 300) {
    outcome.kind = Attempt::Kind::Delivered;
  } else if (outcome.status == 429) {
    outcome.kind = Attempt::Kind::RateLimited;
    curl_off_t after = 0;  // seconds, from either form of the header; 0 when absent
    if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0)
      outcome.retry_after = std::chrono::seconds{after};
  } else if (outcome.status >= 500) {
    outcome.kind = Attempt::Kind::Transient;
  } else {
    outcome.kind = Attempt::Kind::Permanent;  // 4xx: the webhook refuses this post for good
  }
  return outcome;
}

void SlackSender::giveUp(const Post& post, const Attempt& outcome, int attempts) {
  bump(counters_.failed);
  std::string text = "slack post: ";
  if (outcome.transport != CURLE_OK) {
    // The code's own text: unlike the error buffer it never names the host, which is part of
    // the secret webhook address.
    text += curlErrorText(outcome.transport);
  } else {
    text += "status ";
    appendInt(text, outcome.status);
    if (!outcome.reason.empty()) text += " (" + outcome.reason + ")";
  }
  text += " after ";
  appendInt(text, attempts);
  text += attempts == 1 ? " attempt" : " attempts";
  const bool for_good = outcome.kind == Attempt::Kind::Permanent;
  if (!for_good) {
    Error why{std::move(text), {}};
    {
      std::lock_guard lock(health_mutex_);
      health_.failed(why);
      health_.failedWhileDown(1);
    }
    env_.settle(post.ticket, Outcome::retry(std::move(why)));
    return;
  }
  Fields fields{{"error", Error{text, {}}}};
  if (outcome.status != 0) fields.set("status", static_cast<std::int64_t>(outcome.status));
  if (!outcome.reason.empty()) fields.set("reason", outcome.reason);
  env_.tell(Level::Error, "Slack post failed", std::move(fields), /*report=*/true);
  env_.settle(post.ticket, Outcome::rejected(Error{std::move(text), {}}));
}

namespace {
OutputEnv& slackSenderEnv() {
  static OutputEnv* env = new OutputEnv{.name = "slack"};
  return *env;
}
}  // namespace

void useSlackSenderEnv(OutputEnv env) { slackSenderEnv() = std::move(env); }

SlackSender& slackSender() {
  static SlackSender* sender = new SlackSender(SlackSender::Settings{}, slackSenderEnv());
  return *sender;
}

}  // namespace kestrune
