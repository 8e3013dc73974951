#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_cert.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kestrune::testing {

// A real HTTP (or HTTPS) server on 127.0.0.1 and a port the system picks, listening from
// construction on. It records every request, whatever its method, and answers it with the
// handler set for its path, else with the fallback handler, else with the status and body set by
// answer() (200 "ok" at first). It can hold its answers back to stand in for a hung peer.
class FakeHttpServer {
 public:
  struct Options {
    std::optional<TestCert> tls = {};  // HTTPS with this certificate when set
    // Off: one request per connection, so stopping never waits on an idle client. On: clients
    // may keep a connection for later requests.
    bool keep_alive = false;
  };

  // Header names ignore letter case.
  struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

  // A request as the server received it.
  struct Request {
    std::string method;
    std::string target;  // the request line's target as sent (path and query, or absolute form)
    std::string path;
    Headers headers;
    std::string body;
    int remote_port = 0;  // the client's side of the connection

    // The value of a header, or "" when absent; has() tells absent from empty.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
  };

  // The answer a handler fills in: 200 with no body at first.
  struct Response {
    int status = 200;
    std::string body;
    std::string content_type;  // none sent when empty
    std::vector<std::pair<std::string, std::string>> headers;

    void setHeader(std::string name, std::string value) {
      headers.emplace_back(std::move(name), std::move(value));
    }
    void setContent(std::string content, std::string type) {
      body = std::move(content);
      content_type = std::move(type);
    }
    void redirect(std::string location, int redirect_status = 302) {
      status = redirect_status;
      setHeader("Location", std::move(location));
    }
  };

  using Handler = std::function<void(const Request&, Response&)>;

  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for TLS) followed by path.
  std::string url(const std::string& path = "") const;

  // Answers requests for exactly this path (no query) with the handler.
  void handle(const std::string& path, Handler handler);
  // Answers requests no path handler takes.
  void handleOthers(Handler handler);
  // The answer when no handler is set.
  void answer(int status, std::string body, std::string content_type = "application/json");

  // While held, each request is recorded and then waits for release(), or at most `limit`,
  // before it is answered. Destruction releases.
  void hold(std::chrono::milliseconds limit = std::chrono::hours(1));
  void release();

  std::vector<Request> requests() const;
  // Waits until at least n requests have arrived; false when the limit passed first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  // Keeps httplib out of the tests that include this header: it costs each of them seconds.
  void serve(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::map<std::string, Handler> handlers_;
  Handler others_;
  int status_ = 200;
  std::string body_ = "ok";
  std::string content_type_ = "text/plain";
  bool held_ = false;
  std::chrono::milliseconds hold_limit_{0};
  std::uint64_t releases_ = 0;
};

}  // namespace kestrune::testing
