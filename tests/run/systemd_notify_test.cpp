// The notify layer against a receiver written from the service manager's side of the protocol:
// one datagram per message on the AF_UNIX socket NOTIFY_SOCKET names, by path or abstract name.
#include "run/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/metrics.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

using testing::ScopedEnv;
using namespace std::chrono_literals;

// A datagram socket bound where NOTIFY_SOCKET will point: a path, or "@name" in the abstract
// namespace.
class Receiver {
 public:
  explicit Receiver(const std::string& name)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.front() == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                               (name.front() == '@' ? 0 : 1));
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  bool bound() const { return bound_; }
  // The next datagram, or nothing when none comes within the limit.
  std::optional<std::string> next(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

std::string abstractName() {
  static int serial = 0;
  return "@kestrune-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

TEST(SystemdNotify, EachMessageIsOneDatagramOnAPathOrAnAbstractSocket) {
  testing::TempDir dir;
  for (const std::string& name : {(dir.path() / "notify").string(), abstractName()}) {
    SCOPED_TRACE(name);
    Receiver receiver(name);
    ASSERT_TRUE(receiver.bound());
    ScopedEnv socket("NOTIFY_SOCKET", name);
    auto& counters = metrics().service();
    const auto sent_before = counters.notifications.load();
    notifyReady();
    notifyWatchdog();
    notifyStatus("Last poll: 2 events\r\nforwarded");
    notifyStopping();
    EXPECT_EQ(receiver.next(), "READY=1");
    EXPECT_EQ(receiver.next(), "WATCHDOG=1");
    EXPECT_EQ(receiver.next(), "STATUS=Last poll: 2 events  forwarded") << "one line";
    EXPECT_EQ(receiver.next(), "STOPPING=1");
    EXPECT_EQ(counters.notifications.load() - sent_before, 4u);
    EXPECT_NE(std::getenv("NOTIFY_SOCKET"), nullptr) << "the variable stays for later messages";
  }
}

TEST(SystemdNotify, NoSocketIsNeitherASendNorAFailure) {
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv socket("NOTIFY_SOCKET", value);
    auto& counters = metrics().service();
    const auto sent = counters.notifications.load();
    const auto failed = counters.failures.load();
    notifyReady();
    EXPECT_EQ(counters.notifications.load(), sent);
    EXPECT_EQ(counters.failures.load(), failed);
  }
}

// A service manager that hears no ping ends the process: every failure counts, and the log says
// each distinct reason once rather than once per ping.
TEST(SystemdNotify, FailuresAreCountedEveryTimeAndLoggedOncePerReason) {
  testing::TempDir dir;
  testing::LogCapture log(AppLogger());
  auto& counters = metrics().service();
  const auto failed = counters.failures.load();
  {
    ScopedEnv socket("NOTIFY_SOCKET", (dir.path() / "nobody-listens").string());
    notifyWatchdog();
    notifyWatchdog();
  }
  {
    ScopedEnv socket("NOTIFY_SOCKET", "relative/notify");
    notifyWatchdog();
  }
  {
    ScopedEnv socket("NOTIFY_SOCKET", "/" + std::string(200, 'x'));
    notifyWatchdog();
  }
  EXPECT_EQ(counters.failures.load() - failed, 4u);
  const auto text = log.text();
  EXPECT_EQ(log.lines().size(), 3u) << text;
  EXPECT_NE(text.find("no such file or directory"), std::string::npos) << text;
  EXPECT_NE(text.find("Cannot notify the service manager"), std::string::npos) << text;
}

TEST(SystemdNotify, WatchdogIntervalFromTheEnvironment) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::chrono::microseconds interval;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0us},
      {"30000000", std::nullopt, 30s},
      {"30000000", self, 30s},
      {"30000000", std::to_string(::getpid() + 1), 0us},  // meant for another process
      {"30000000", "", 0us},
      {"30000000", "12abc", 0us},
      {"0", std::nullopt, 0us},
      {"", std::nullopt, 0us},
      {"-5", std::nullopt, 0us},
      {" 5", std::nullopt, 0us},
      {"5s", std::nullopt, 0us},
      {"99999999999999999999999", std::nullopt, 0us},
      {"18446744073709551615", std::nullopt, 0us},  // beyond the interval type
      {std::nullopt, self, 0us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usec.value_or("(unset)") + " / " + c.pid.value_or("(unset)"));
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(watchdogInterval(), c.interval);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC") != nullptr, c.usec.has_value()) << "left in place";
  }
}

}  // namespace
}  // namespace kestrune
