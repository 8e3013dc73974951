#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.hpp"
#include "util/unique_fd.hpp"

namespace kestrune::testing {

// A line receiver on a free loopback port, TCP or UDP, collecting every line it reads. It can
// drop its connections, stop listening and listen again on the same port, as a restarted
// Logstash would.
class LineReceiver {
 public:
  explicit LineReceiver(bool tcp);
  ~LineReceiver();
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Closes the accepted connections in an orderly way and keeps listening.
  void dropConnections();
  // Closes everything: nothing listens on the port any more.
  void shutDown();
  // Listens on the same port again; false when that failed.
  bool listenAgain();

  // Waits until at least n lines have arrived or the limit has passed; all lines so far.
  std::vector<std::string> waitForLines(std::size_t n, std::chrono::milliseconds limit);
  std::vector<std::string> lines() const;
  std::size_t accepted() const;

 private:
  enum class Command { None, Drop, ShutDown, Listen, Quit };
  bool bindSocket();
  void run();
  void execute(Command command);
  void onReadable(std::size_t index);

  const bool tcp_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  UniqueFd socket_;  // the listener, or the datagram socket
  struct Connection {
    UniqueFd fd;
    std::string pending;
  };
  std::vector<Connection> connections_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Command command_ = Command::None;
  bool command_ok_ = true;
  std::vector<std::string> lines_;
  std::size_t accepted_ = 0;
  std::thread thread_;
};

// A clock whose sleep() waits until the test lets it go: each sleep is recorded, and returns once
// the test has released that many sleeps (or opened the gate for good).
class GateClock : public Clock {
 public:
  TimeValue now() override { return systemClock().now(); }
  std::chrono::nanoseconds monotonic() override { return systemClock().monotonic(); }
  void sleep(std::chrono::nanoseconds duration) override;

  // Lets n more sleeps return.
  void release(std::size_t n = 1);
  void open();
  // Waits until n sleeps have begun; false on time-out.
  bool waitForSleeps(std::size_t n, std::chrono::milliseconds limit);
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::size_t released_ = 0;
  bool open_ = false;
};

// The text of a file that grows while the test reads it.
std::string readFile(int fd);

}  // namespace kestrune::testing
