#include "logstash_fixtures.hpp"

#include <unistd.h>

namespace kestrune::testing {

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
