/*
 * Serves HTTP or HTTPS on a thread of its own and answers from state that tests may change at any
 * time. The registered methods lead into serve(), which records the request, waits if answers are
 * held, then picks a handler or the fixed answer. mu_ guards the records, handlers and hold state,
 * and changed_ signals both new requests and releases. The constructor returns once the accept
 * loop runs, and the destructor releases held requests before it stops the server.
 */
#include "support/fake_http_server.hpp"

#include <httplib.h>
#include <strings.h>

#include <stdexcept>

namespace kestrune::testing {

bool FakeHttpServer::CaseInsensitiveLess::operator()(const std::string& a,
                                                     const std::string& b) const {
  // Names that differ just in case, such as Content-Type and content-type, are equal keys, since
  // neither sorts before the other.
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string FakeHttpServer::Request::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : tls_(options.tls.has_value()) {
  if (options.tls) {
    server_ =
        std::make_unique<httplib::SSLServer>(options.tls->cert.c_str(), options.tls->key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake server: cannot load its certificate");
  if (!options.keep_alive) server_->set_keep_alive_max_count(1);
  const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    // The this-> is needed: within its own initializer, plain serve would name the lambda
    // variable.
    this->serve(req, res);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Patch(".*", serve);
  server_->Delete(".*", serve);
  // Bound here and not on the thread, so port_ is known and a failure can be thrown from the
  // constructor.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeHttpServer::~FakeHttpServer() {
  // A handler still held would keep the join below waiting for up to the hold limit.
  release();
  server_->stop();
  thread_.join();
}

void FakeHttpServer::serve(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::unique_lock lock(mu_);
    // Recorded before any hold, so waitForRequests() can return while the client is still without
    // an answer.
    requests_.push_back({req.method, req.target, req.path,
                         Headers(req.headers.begin(), req.headers.end()), req.body,
                         req.remote_port});
    changed_.notify_all();
    if (held_) {
      // Waits for the count to change, not for held_ to clear: if a test calls release() and at
      // once hold() again, a thread that wakes late finds held_ true but the count moved on. When
      // the limit passes, the request is answered anyway.
      const auto seen = releases_;
      changed_.wait_for(lock, hold_limit_, [&] { return releases_ != seen; });
    }
    // Looked up after the hold, so a handler or answer set while the request was held applies to
    // it. An empty handler stored for the path leads to the fixed answer, not to others_.
    const auto it = handlers_.find(req.path);
    handler = it != handlers_.end() ? it->second : others_;
    if (!handler) {
      res.status = status_;
      res.set_content(body_, content_type_);
      return;
    }
  }
  // A separate copy, as an entry of requests_ could move when another request arrives.
  Request request{req.method, req.target,
                  req.path,   Headers(req.headers.begin(), req.headers.end()),
                  req.body,   req.remote_port};
  Response answer;
  // Runs on a copy of the handler and without mu_, so it may call this server's own methods
  // without deadlock and a slow one does not block other requests.
  handler(request, answer);
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (answer.content_type.empty()) {
    // Setting the body directly sends no Content-Type, which set_content would add.
    res.body = std::move(answer.body);
  } else {
    res.set_content(answer.body, answer.content_type);
  }
}

std::string FakeHttpServer::url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

void FakeHttpServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(handler);
}

void FakeHttpServer::handleOthers(Handler handler) {
  std::lock_guard lock(mu_);
  others_ = std::move(handler);
}

void FakeHttpServer::answer(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

// Affects requests that reach serve() from now on; those already waiting keep the limit they
// started with.
void FakeHttpServer::hold(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  held_ = true;
  hold_limit_ = limit;
}

void FakeHttpServer::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  ++releases_;
  changed_.notify_all();
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts all requests since construction, not since the last call.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

}  // namespace kestrune::testing
