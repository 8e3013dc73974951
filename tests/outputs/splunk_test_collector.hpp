/*
 * Gives a test an HTTPS endpoint whose replies it can steer and whose received POSTs it can
 * inspect. The server runs on thread_, and its handlers share the fields under mu_ with the test:
 * a handler stores the request, signals arrived_, waits while held_ is set and then replies. A
 * test that wants to look at an unanswered request calls hold(), lets the client send, calls
 * waitForRequests() and then release(). valid() should be checked first, since construction does
 * not report a failed bind or certificate.
 */
#pragma once
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_cert.hpp"

namespace kestrune::testing {

// An HTTPS event collector on 127.0.0.1 (a free port) with a certificate made for the test. It
// records every POST and answers with the status and body it is given (200 "ok" at first).
class SplunkTestCollector {
 public:
  struct Request {
    std::string target;  // path and query as sent
    httplib::Headers headers;
    std::string body;
    int remote_port = 0;  // the client's side of the connection
    // A missing header and an empty one both give an empty string.
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  explicit SplunkTestCollector(const TestCert& cert)
      : server_(cert.cert.c_str(), cert.key.c_str()) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      requests_.push_back({req.target, req.headers, req.body, req.remote_port});
      arrived_.notify_all();
      // The wait gives up mu_, so the test can still read requests() during a hold. Status and
      // body are read only afterwards: an answer() set during the hold applies to the held request
      // too.
      release_.wait(lock, [this] { return !held_; });
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Keeps a test from racing the server's start; a failed bind skips the wait.
    while (port_ > 0 && !server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~SplunkTestCollector() {
    // A handler still held would never finish, and the join below would hang on it.
    release();
    server_.stop();
    thread_.join();
  }
  SplunkTestCollector(const SplunkTestCollector&) = delete;
  SplunkTestCollector& operator=(const SplunkTestCollector&) = delete;

  bool valid() const { return server_.is_valid() && port_ > 0; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // While held, requests are recorded but not answered.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    release_.notify_all();
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // n is a total since construction, because requests_ is never cleared.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::condition_variable release_;
  std::vector<Request> requests_;
  int status_ = 200;
  std::string answer_ = R"({"text":"Success","code":0})";
  bool held_ = false;
};

}  // namespace kestrune::testing
