#include "logstash_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace kestrune::testing {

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

void LineReceiver::execute(Command command) {
  std::unique_lock lock(mu_);
  command_ = command;
  const char byte = 1;
  if (::write(wake_[1], &byte, 1) != 1) throw std::runtime_error("line receiver wake failed");
  changed_.wait(lock, [&] { return command_ == Command::None; });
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
      std::lock_guard lock(mu_);
      const Command command = std::exchange(command_, Command::None);
      changed_.notify_all();
      switch (command) {
        case Command::Quit:
          return;
        case Command::ShutDown:
          socket_.reset();
          [[fallthrough]];
        case Command::Drop:
          connections_.clear();
          break;
        case Command::Listen:
          command_ok_ = bindSocket();
          break;
        case Command::None:
          break;
      }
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
  char buf[65536];
  if (index == 0 && tcp_) {
    UniqueFd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return;
    std::lock_guard lock(mu_);
    ++accepted_;
    connections_.push_back({std::move(fd), {}});
    return;
  }
  if (index == 0) {
    const ssize_t n = ::recv(socket_.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    std::string datagram(buf, static_cast<std::size_t>(n));
    if (datagram.ends_with('\n')) datagram.pop_back();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(datagram));
    changed_.notify_all();
    return;
  }
  Connection& c = connections_[index - 1];
  const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
  if (n <= 0) {
    c.fd.reset();
    return;
  }
  c.pending.append(buf, static_cast<std::size_t>(n));
  std::lock_guard lock(mu_);
  for (auto end = c.pending.find('\n'); end != std::string::npos; end = c.pending.find('\n')) {
    lines_.push_back(c.pending.substr(0, end));
    c.pending.erase(0, end + 1);
  }
  changed_.notify_all();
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

std::size_t LineReceiver::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void GateClock::sleep(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(duration);
  const std::size_t mine = sleeps_.size();
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_ || released_ >= mine; });
}

void GateClock::release(std::size_t n) {
  std::lock_guard lock(mu_);
  released_ += n;
  changed_.notify_all();
}

void GateClock::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  changed_.notify_all();
}

bool GateClock::waitForSleeps(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return sleeps_.size() >= n; });
}

std::vector<std::chrono::nanoseconds> GateClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::string readFile(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace kestrune::testing
