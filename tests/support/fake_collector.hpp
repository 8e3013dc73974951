#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kestrune::testing {

// An HTTP server on 127.0.0.1 (a free port) that records every POST it receives and answers
// 200, optionally after a stall.
class FakeCollector {
 public:
  struct Request {
    std::string path;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string& name) const;
  };

  FakeCollector();
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  int port() const { return port_; }
  // Each answer waits this long first (a collector that stalls); released by the destructor.
  void stallFor(std::chrono::milliseconds stall);
  // Waits until `count` requests have arrived or the limit has passed; all requests so far.
  std::vector<Request> waitFor(std::size_t count, std::chrono::milliseconds limit);
  std::vector<Request> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable arrived_, release_;
  std::vector<Request> requests_;
  std::chrono::milliseconds stall_{0};
  bool stopping_ = false;
};

}  // namespace kestrune::testing
