#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kestrune::testing {

// A real HTTP server on 127.0.0.1 (port chosen by the system) that records every request and
// answers 200 "ok". It can hold its answers back to stand in for a hung peer.
class RecordingHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
  };

  RecordingHttpServer();
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  std::vector<Request> requests() const;
  // Waits until at least n requests have arrived; false when the limit passed first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

  // While held, each request is recorded and then waits for release before it is answered.
  void hold();
  void release();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  bool held_ = false;
};

// A loopback port with nothing listening on it.
int closedLoopbackPort();

}  // namespace kestrune::testing
