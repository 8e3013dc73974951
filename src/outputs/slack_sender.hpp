#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/bounded_queue.hpp"

namespace kestrune {

// Posts JSON bodies to Slack incoming webhooks from a small fixed pool of threads fed by a
// bounded queue, so a burst of events never starts a thread per post nor blocks the caller.
// Answers and failures are dropped unseen: nothing is logged, nothing retried. libcurl applies
// the standard proxy environment variables.
class SlackSender {
 public:
  struct Options {
    std::size_t threads = 2;
    std::size_t queue_capacity = 4096;
    std::chrono::milliseconds post_timeout{30000};  // a hung webhook frees its thread after this
  };

  SlackSender() : SlackSender(Options{}) {}
  explicit SlackSender(Options options);
  // Stops taking posts, lets the queued ones finish, joins the threads.
  ~SlackSender();
  SlackSender(const SlackSender&) = delete;
  SlackSender& operator=(const SlackSender&) = delete;

  // Queues one POST of body to url; false when the queue is full and the post was dropped.
  bool post(std::string url, std::string body);

  // Waits until every queued post has finished or the limit has passed; true when all finished.
  bool waitIdle(std::chrono::milliseconds limit);

  std::size_t dropped() const { return queue_.dropped(); }

 private:
  struct Post {
    std::string url;
    std::string body;
  };
  void run();

  Options options_;
  BoundedQueue<Post> queue_;
  std::vector<std::thread> threads_;
};

// The process-wide sender. It is never destroyed, so process exit does not wait for posts.
SlackSender& slackSender();

}  // namespace kestrune
