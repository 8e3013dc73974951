#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "util/curl.hpp"
#include "util/sender_pool.hpp"

namespace kestrune {

// Posts JSON bodies to Slack incoming webhooks from a small fixed pool of threads fed by a
// bounded queue, so a burst of events never starts a thread per post. Answers and failures are
// dropped unseen: nothing is logged, nothing retried. TLS trusts the system's roots as the API
// client does; the standard proxy environment variables apply.
class SlackSender {
 public:
  struct Options {
    std::size_t threads = 2;
    std::size_t queue_capacity = 4096;
    // A full queue drops the new post (counted) and the caller never waits.
    OverflowPolicy policy = OverflowPolicy::DropNew;
    std::chrono::milliseconds post_timeout{30000};  // a hung webhook frees its thread after this
  };

  SlackSender() : SlackSender(Options{}) {}
  explicit SlackSender(Options options);
  // Stops taking posts, lets the queued ones finish, joins the threads.
  ~SlackSender() = default;
  SlackSender(const SlackSender&) = delete;
  SlackSender& operator=(const SlackSender&) = delete;

  // Queues one POST of body to url; false when the post was dropped (queue full under DropNew).
  bool post(std::string url, std::string body);

  // Waits until every queued post has finished or the limit has passed; true when all finished.
  bool waitIdle(std::chrono::milliseconds limit) { return pool_.drain(limit); }

  std::size_t dropped() const { return pool_.dropped(); }

 private:
  struct Post {
    std::string url;
    std::string body;
  };
  void deliver(Post& post);

  const Options options_;
  const CurlList headers_;  // shared by every worker's handle; read-only once built
  SenderPool<Post> pool_;   // last: its workers stop before the rest goes
};

// The process-wide sender. It is never destroyed, so process exit does not wait for posts.
SlackSender& slackSender();

}  // namespace kestrune
