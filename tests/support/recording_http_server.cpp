/*
 * Serves HTTP from a background thread and stores each GET or POST before answering it. One mutex
 * guards the request list and the hold flag, and one condition variable announces changes to
 * either, waking both waiting tests and held handlers. The file also finds a loopback port that
 * refuses connections.
 */
#include "support/recording_http_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "util/unique_fd.hpp"

namespace kestrune::testing {

RecordingHttpServer::RecordingHttpServer() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
    changed_.notify_all();
    // Waiting gives up the mutex, so a held request can already be seen by requests() and other
    // requests can still be recorded.
    changed_.wait(lock, [&] { return !held_; });
    res.set_content("ok", "text/plain");
  };
  // One request per connection, so stopping never waits on an idle keep-alive client.
  server_->set_keep_alive_max_count(1);
  server_->Post(".*", handler);
  server_->Get(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
  // The port is bound before the thread starts, so port_ is final by then and is not written
  // again.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

RecordingHttpServer::~RecordingHttpServer() {
  // A handler still held would never return, and the join below would wait for it.
  release();
  server_->stop();
  thread_.join();
}

std::string RecordingHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordingHttpServer::Request> RecordingHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool RecordingHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void RecordingHttpServer::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void RecordingHttpServer::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  changed_.notify_all();
}

int closedLoopbackPort() {
  // Bound but never listened on: connections are refused once it is closed.
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays zero, which asks the system for a free one; getsockname then reads which it
  // chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  return ntohs(addr.sin_port);
}

}  // namespace kestrune::testing
