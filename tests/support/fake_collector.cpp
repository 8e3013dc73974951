/*
 * Records POST requests on server threads and lets a test wait for them. The handler stores the
 * request, wakes waitFor(), and then sits out the stall before answering, so a test can see a
 * request whose sender has no answer yet. Handler and test meet at mu_, which the timed waits give
 * up while they block.
 */
#include "support/fake_collector.hpp"

#include <httplib.h>

namespace kestrune::testing {

std::string FakeCollector::Request::header(const std::string& name) const {
  // The map compares names exactly, so letter case has to match what the client sent.
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeCollector::FakeCollector() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    Request r{req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    requests_.push_back(std::move(r));
    arrived_.notify_all();
    // With a stall of zero this returns at once. The stall is read as the wait starts, so a later
    // stallFor() does not change it.
    release_.wait_for(lock, stall_, [&] { return stopping_; });
    res.set_content("{}", "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The socket already listens after the bind, so requests queue until the loop accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeCollector::~FakeCollector() {
  {
    std::lock_guard lock(mu_);
    // Set before the join, which would otherwise sit out the stalls in progress. Holding mu_ keeps
    // the flag from changing between a handler's check and its wait, where the wake-up would be
    // lost.
    stopping_ = true;
  }
  release_.notify_all();
  server_->stop();
  thread_.join();
}

void FakeCollector::stallFor(std::chrono::milliseconds stall) {
  std::lock_guard lock(mu_);
  stall_ = stall;
}

std::vector<FakeCollector::Request> FakeCollector::waitFor(std::size_t count,
                                                           std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  // Also reached on time-out, so the caller has to check how many requests it got.
  return requests_;
}

std::vector<FakeCollector::Request> FakeCollector::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace kestrune::testing
