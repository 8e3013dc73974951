#pragma once
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

// A request as a fake server received it.
struct SeenRequest {
  std::string method;
  std::string target;  // the request line's target as sent (path and query, or absolute form)
  std::string path;
  httplib::Headers headers;
  std::string body;

  // The value of a header, or "" when absent; has() tells absent from empty.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// A real HTTP server on 127.0.0.1 and a port the system picks. Register handlers with get() and
// post() (recorded, body included) or on server() (not recorded), then start(). Stopped and
// joined on destruction.
class HttpFake {
 public:
  HttpFake();
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  httplib::Server& server() { return server_; }
  void get(const std::string& pattern, httplib::Server::Handler handler);
  void post(const std::string& pattern, httplib::Server::Handler handler);
  void start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path = "") const;

  std::vector<SeenRequest> requests() const;

 private:
  httplib::Server::Handler recording(httplib::Server::Handler handler);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kestrune::testing
