#include "run/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "log/logger.hpp"
#include "util/errno_text.hpp"
#include "util/metrics.hpp"

namespace kestrune {
namespace {

// The address NOTIFY_SOCKET names: a file system path ("/run/...") or, written with a leading
// '@', a name in the abstract namespace, which starts with a zero byte and has no terminator.
// Returns the address length, or a negative errno for a name no socket can have.
int notifyAddress(std::string_view name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const bool abstract = name.front() == '@';
  if (!abstract && name.front() != '/') return -EAFNOSUPPORT;
  if (abstract && name.size() == 1) return -EINVAL;
  // A path needs room for its terminating zero; an abstract name is counted by the length alone.
  if (name.size() + (abstract ? 0 : 1) > sizeof(address.sun_path)) return -ENAMETOOLONG;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  return static_cast<int>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
}

// Sends one datagram to the service manager: 1 when sent, 0 when there is no notify socket (not
// started with Type=notify), a negative errno when the socket cannot be reached.
int sendNotification(std::string_view message) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || *socket_name == '\0') return 0;
  sockaddr_un address;
  const int length = notifyAddress(socket_name, address);
  if (length < 0) return length;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  ssize_t sent;
  do {
    sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(length));
  } while (sent < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (sent < 0) return -err;
  return static_cast<std::size_t>(sent) == message.size() ? 1 : -EMSGSIZE;
}

// Sends one message. Without a notify socket nothing is sent and that is no failure; a failure to
// reach the socket is counted every time and said once per distinct reason, since a service
// manager that hears no watchdog ping will end the process.
void notify(std::string_view message) {
  ServiceCounters& counters = metrics().service();
  const int rc = sendNotification(message);
  if (rc > 0) bump(counters.notifications);
  if (rc >= 0) return;
  bump(counters.failures);
  static std::mutex mutex;
  static std::string last_reason;
  const std::string reason = errnoText(-rc);
  {
    std::lock_guard lock(mutex);
    if (reason == last_reason) return;
    last_reason = reason;
  }
  AppLogger().warning("Cannot notify the service manager",
                      {{"message", std::string(message)}, {"error", reason}});
}

// A whole decimal number and nothing else; no sign, no blanks.
template <class T>
bool parseDecimal(const char* text, T& value) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

void notifyReady() { notify("READY=1"); }

void notifyWatchdog() { notify("WATCHDOG=1"); }

void notifyStatus(std::string_view status) {
  // One datagram holds one assignment per line: a line break in the text would start another.
  std::string message = "STATUS=";
  for (const char c : status) message += (c == '\n' || c == '\r') ? ' ' : c;
  notify(message);
}

void notifyStopping() { notify("STOPPING=1"); }

std::chrono::microseconds watchdogInterval() {
  using std::chrono::microseconds;
  std::uint64_t usec = 0;
  if (!parseDecimal(std::getenv("WATCHDOG_USEC"), usec) || usec == 0) return microseconds(0);
  // The interval is meant for the process the service manager started; a child that inherited
  // the variables is not the one it watches.
  if (const char* pid_text = std::getenv("WATCHDOG_PID"); pid_text != nullptr) {
    pid_t pid = 0;
    if (!parseDecimal(pid_text, pid) || pid <= 0 || pid != ::getpid()) return microseconds(0);
  }
  if (usec > static_cast<std::uint64_t>(std::numeric_limits<microseconds::rep>::max()))
    return microseconds(0);
  return microseconds(static_cast<microseconds::rep>(usec));
}

}  // namespace kestrune
