#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "outputs/output_env.hpp"
#include "outputs/runtime/output_health.hpp"
#include "util/curl.hpp"
#include "util/sender_pool.hpp"

namespace kestrune {

// Posts JSON bodies to Slack incoming webhooks from a small fixed pool of threads fed by a
// bounded queue, so a burst of events never starts a thread per post and never loses one: a
// full queue makes the caller wait for a free slot. A post answered 429 is tried again after its
// Retry-After; a 5xx or a transport failure is tried again after a growing delay. A post the
// webhook refuses for good (a 4xx) is counted and told ("Slack post failed", with its status and
// Slack's reason word, for the error reporter too). A post that still fails after its tries marks
// the webhook down, told once ("Output receiver down; ..."); until the next attempt is due the
// posts fail at once, counted, and the first post that goes through tells that it is back. The
// webhook address, a secret, never appears. Each post's outcome is settled as it ends. TLS trusts
// the system's roots as the API client does; the standard proxy environment variables apply.
class SlackSender {
 public:
  struct Settings {
    std::size_t threads = 2;
    std::size_t queue_capacity = 4096;
    // Block: a full queue makes the caller wait. DropNew drops the new post (counted).
    OverflowPolicy policy = OverflowPolicy::Block;
    // A hung webhook frees its thread after this, well before the service watchdog's limit.
    std::chrono::milliseconds post_timeout{10000};
    // Bounds on the tries of one post, so no post holds a sender for ever.
    int rate_limit_retries = 8;                   // 429 answers
    int failure_retries = 3;                      // 5xx answers and transport failures
    std::chrono::seconds retry_after_default{1};  // a 429 without a usable Retry-After
    std::chrono::seconds retry_after_cap{30};
    std::chrono::seconds first_backoff{1};  // doubled after each further failure
  };

  SlackSender() : SlackSender(Settings{}, OutputEnv{.name = "slack"}) {}
  SlackSender(Settings settings, OutputEnv env);
  // Stops taking posts, lets the queued ones finish, joins the threads.
  ~SlackSender() = default;
  SlackSender(const SlackSender&) = delete;
  SlackSender& operator=(const SlackSender&) = delete;

  // Queues one POST of body to url, waiting for room under Block (said once at warning while the
  // queue stays full) unless the process is stopping; false when the post was dropped (queue
  // full under DropNew or at a stop, or the sender stopped). A dropped post is settled Retry.
  bool post(std::string url, std::string body, std::uint64_t ticket = 0);

  // Waits until every queued post has finished or the limit has passed; true when all finished.
  bool waitIdle(std::chrono::milliseconds limit) { return pool_.drain(limit); }

  // Tries repeated after a 429, a 5xx or a transport failure.
  std::size_t retried() const { return retried_.load(std::memory_order_relaxed); }

 private:
  struct Post {
    std::string url;
    std::string body;
    std::uint64_t ticket = 0;
  };
  struct Attempt;

  void deliver(Post& post);
  Attempt tryOnce(const Post& post);
  void giveUp(const Post& post, const Attempt& outcome, int attempts);
  void noteDelivered();

  const Settings settings_;
  const OutputEnv env_;
  OutputCounters& counters_;
  Clock& clock_;
  const CurlList headers_;  // shared by every worker's handle; read-only once built
  std::atomic<std::size_t> retried_{0};
  std::atomic<bool> told_full_{false};  // the current run of waits for a slot has been said
  std::mutex health_mutex_;
  OutputHealth health_;
  SenderPool<Post> pool_;  // last: its workers stop before the rest goes
};

// The process-wide sender, made on first use with the environment given before it. It is never
// destroyed, so process exit does not wait for posts.
SlackSender& slackSender();
void useSlackSenderEnv(OutputEnv env);

}  // namespace kestrune
