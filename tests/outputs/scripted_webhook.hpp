#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"

namespace kestrune::testing {

// A webhook that answers from a script of answers, one per request in arrival order (200 once the
// script is used up), and keeps the bodies it accepted with 200.
class ScriptedWebhook {
 public:
  struct Answer {
    int status = 200;
    std::string retry_after;  // the Retry-After header, when not empty
    std::string body = {};    // of an answer other than 200: Slack's reason, as Slack sends it
  };

  explicit ScriptedWebhook(std::vector<Answer> script = {},
                           std::chrono::microseconds answer_delay = {})
      : script_(std::move(script)) {
    server_.handleOthers([this, answer_delay](const auto& req, auto& res) {
      if (answer_delay.count() > 0) std::this_thread::sleep_for(answer_delay);  // a slow peer
      std::lock_guard lock(mu_);
      const Answer answer = next_ < script_.size() ? script_[next_] : Answer{};
      ++next_;
      res.status = answer.status;
      if (!answer.retry_after.empty()) res.setHeader("Retry-After", answer.retry_after);
      if (answer.status == 200) accepted_.push_back(req.body);
      changed_.notify_all();
      res.setContent(answer.status == 200 ? "ok" : answer.body, "text/plain");
    });
  }

  std::string url() const { return server_.url("/services/T0/B0/s3cret"); }
  std::size_t requests() const {
    std::lock_guard lock(mu_);
    return next_;
  }
  std::vector<std::string> accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Waits until at least n requests have been answered; false when the limit passed first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return next_ >= n; });
  }
  // Waits until at least n bodies have been accepted; false when the limit passed first.
  bool waitForAccepted(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return accepted_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Answer> script_;
  std::size_t next_ = 0;
  std::vector<std::string> accepted_;
  FakeHttpServer server_;  // last: stopped before the state its handler uses goes
};

}  // namespace kestrune::testing
