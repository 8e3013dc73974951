#include "support/line_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace kestrune::testing {
namespace {

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

LineReceiver::LineReceiver(bool tcp) : tcp_(tcp) {
  if (::pipe(wake_) != 0 || !bindSocket()) throw std::runtime_error("line receiver set-up failed");
  thread_ = std::thread([this] { run(); });
}

LineReceiver::~LineReceiver() {
  execute(Command::Quit);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool LineReceiver::bindSocket() {
  UniqueFd fd(::socket(AF_INET, (tcp_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (tcp_ && ::listen(fd.get(), 16) != 0) return false;
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  socket_ = std::move(fd);
  return true;
}

// Runs the command on the receiver's thread and waits until it is carried out.
void LineReceiver::execute(Command command) {
  std::unique_lock lock(mu_);
  command_ = command;
  busy_ = true;
  const char byte = 1;
  if (::write(wake_[1], &byte, 1) != 1) throw std::runtime_error("line receiver wake failed");
  changed_.wait(lock, [&] { return !busy_; });
}

void LineReceiver::dropConnections() { execute(Command::Drop); }
void LineReceiver::shutDown() { execute(Command::ShutDown); }
bool LineReceiver::listenAgain() {
  execute(Command::Listen);
  std::lock_guard lock(mu_);
  return command_ok_;
}

void LineReceiver::run() {
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    if (socket_) fds.push_back({socket_.get(), POLLIN, 0});
    for (const auto& c : connections_) fds.push_back({c.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;

    if (fds[0].revents) {
      char byte;
      (void)::read(wake_[0], &byte, 1);
      Command command;
      {
        std::lock_guard lock(mu_);
        command = std::exchange(command_, Command::None);
      }
      bool ok = true;
      switch (command) {
        case Command::Quit:
          break;
        case Command::ShutDown:
          if (!tcp_) {
            for (int i = 0; i < 256 && socket_ && readableNow(socket_.get()); ++i) onReadable(0);
            socket_.reset();
            break;
          }
          closeConnections(true);
          break;
        case Command::Drop:
          closeConnections(false);
          break;
        case Command::Listen:
          ok = bindSocket();
          break;
        case Command::None:
          break;
      }
      {
        std::lock_guard lock(mu_);
        command_ok_ = ok;
        busy_ = false;
        changed_.notify_all();
      }
      if (command == Command::Quit) return;
      continue;  // the descriptors may have changed
    }
    std::size_t first_connection = 1;
    if (socket_) {
      first_connection = 2;
      if (fds[1].revents) onReadable(0);
    }
    for (std::size_t i = first_connection; i < fds.size(); ++i)
      if (fds[i].revents) onReadable(i - first_connection + 1);
    std::erase_if(connections_, [](const Connection& c) { return !c.fd; });
  }
}

// index 0 is the listener (or datagram socket); index k the k-th connection.
void LineReceiver::onReadable(std::size_t index) {
  if (index == 0 && tcp_) {
    UniqueFd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return;
    std::lock_guard lock(mu_);
    ++accepted_;
    connections_.push_back({std::move(fd), {}});
    return;
  }
  if (index == 0) {
    char buf[65536];
    const ssize_t n = ::recv(socket_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    std::string datagram(buf, static_cast<std::size_t>(n));
    if (datagram.ends_with('\n')) datagram.pop_back();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(datagram));
    changed_.notify_all();
    return;
  }
  Connection& c = connections_[index - 1];
  if (!readAvailable(c)) c.fd.reset();
}

// Reads until nothing more is waiting, handing on the complete lines of each chunk as it comes.
bool LineReceiver::readAvailable(Connection& c) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    c.pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::lock_guard lock(mu_);
    for (auto end = c.pending.find('\n'); end != std::string::npos;
         end = c.pending.find('\n', start)) {
      lines_.emplace_back(c.pending, start, end - start);
      start = end + 1;
    }
    c.pending.erase(0, start);
    changed_.notify_all();
  }
}

// Closes the connections as a server that stops in good order does: it takes the connections
// still waiting to be accepted, closes its own side of each (the peer sees the end of the stream),
// and reads for a short grace what a peer wrote before it could notice, until that peer closes too.
// With stop_listening the listener closes before the grace, so a peer that reconnects meanwhile is
// refused instead of writing to a connection nobody will accept.
void LineReceiver::closeConnections(bool stop_listening) {
  if (socket_ && tcp_) {
    // Bounded: a listener that keeps failing to accept must not hold the receiver.
    for (int i = 0; i < 256 && readableNow(socket_.get()); ++i) onReadable(0);
  }
  if (stop_listening) socket_.reset();
  for (auto& c : connections_) ::shutdown(c.fd.get(), SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
  for (;;) {
    std::erase_if(connections_, [](const Connection& c) { return !c.fd; });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (connections_.empty() || left.count() <= 0) break;
    std::vector<pollfd> fds;
    for (const auto& c : connections_) fds.push_back({c.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents && !readAvailable(connections_[i])) connections_[i].fd.reset();
  }
  connections_.clear();
}

std::vector<std::string> LineReceiver::waitForLines(std::size_t n,
                                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  return lines_;
}

std::vector<std::string> LineReceiver::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t LineReceiver::lineCount() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::size_t LineReceiver::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

}  // namespace kestrune::testing
