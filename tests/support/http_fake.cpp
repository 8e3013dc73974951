/*
 * Runs a real HTTP server inside the test process. Handlers registered through get() and post()
 * are wrapped so that a copy of each request enters a mutex-guarded list before the handler
 * answers, and requests() returns a copy of that list. Register first, then call start(), because
 * url() has no usable port until start() has bound one.
 */
#include "support/http_fake.hpp"

#include <stdexcept>

namespace kestrune::testing {

std::string SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpFake::HttpFake() = default;

httplib::Server::Handler HttpFake::recording(httplib::Server::Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock ends before the handler runs, so a slow handler holds up no other request and a
      // handler may itself call requests().
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.target, req.path, req.headers, req.body});
    }
    handler(req, res);
  };
}

void HttpFake::get(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Get(pattern, recording(std::move(handler)));
}

void HttpFake::post(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Post(pattern, recording(std::move(handler)));
}

HttpFake::~HttpFake() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpFake::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_.is_running()) std::this_thread::yield();
}

std::string HttpFake::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> HttpFake::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

}  // namespace kestrune::testing
