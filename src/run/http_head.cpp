#include "run/http_head.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMalformed = 400;
constexpr int kTooSlow = 408;
constexpr int kRequestLineTooLong = 414;
constexpr int kHeadTooLarge = 431;
constexpr int kClientLeft = -1;

HttpHead refused(int status) {
  HttpHead head;
  head.refusal = status;
  return head;
}

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

enum class Wait { Readable, TimedOut, Stopped };

// Waits for bytes until the deadline or a stop.
Wait waitReadable(int fd, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return Wait::Stopped;
    if (n <= 0) continue;
    if (stop_fd >= 0 && p[1].revents != 0) return Wait::Stopped;
    return Wait::Readable;
  }
}

}  // namespace

HttpHead parseRequestLine(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return refused(kMalformed);
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (method.empty() || !std::ranges::all_of(method, isTokenChar)) return refused(kMalformed);
  if (!target.starts_with('/') || target.find_first_of(" \t") != std::string_view::npos) {
    return refused(kMalformed);
  }
  if (!version.starts_with("HTTP/1.") || version.size() != 8) return refused(kMalformed);
  HttpHead head;
  head.method = method;
  head.path = target.substr(0, target.find('?'));
  return head;
}

HttpHead readHttpHead(int fd, const HttpHeadLimits& limits, int stop_fd) {
  std::string buffer(limits.head, '\0');
  std::size_t used = 0;
  std::size_t line_start = 0;
  bool have_request_line = false;
  HttpHead head;
  const auto deadline = Clock::now() + limits.time;
  // The status for a line grown too long: the request line has its own.
  auto tooLong = [&] { return refused(have_request_line ? kHeadTooLarge : kRequestLineTooLong); };

  for (;;) {
    if (used == buffer.size()) return refused(kHeadTooLarge);
    switch (waitReadable(fd, stop_fd, deadline)) {
      case Wait::Readable:
        break;
      case Wait::TimedOut:
        return refused(kTooSlow);
      case Wait::Stopped:
        return refused(kClientLeft);
    }
    const ssize_t n = ::recv(fd, buffer.data() + used, buffer.size() - used, MSG_DONTWAIT);
    if (n == 0) return refused(kClientLeft);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return refused(kClientLeft);
    }
    const std::size_t scanned = used;
    used += static_cast<std::size_t>(n);
    for (std::size_t at = scanned; at < used; ++at) {
      if (buffer[at] != '\n') continue;
      std::string_view line(buffer.data() + line_start, at - line_start);
      line_start = at + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > limits.line) return tooLong();
      if (!have_request_line) {
        if (line.empty()) continue;  // a stray line break before the request is let pass
        head = parseRequestLine(line);
        if (head.refusal != 0) return head;
        have_request_line = true;
      } else if (line.empty()) {
        return head;  // the end of the head; a body stays unread
      }
    }
    if (used - line_start > limits.line) return tooLong();
  }
}

}  // namespace kestrune
