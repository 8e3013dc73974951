#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace kestrune::testing {

// A line receiver on a free loopback port, TCP or UDP, collecting every line it reads. It can
// drop its connections, stop listening and listen again on the same port, as a restarted
// Logstash or syslog server would. It closes a connection in good order: its own side first,
// then it reads for a short grace what the peer wrote before it saw the end, so the only lines
// lost are those the peer itself gives up on.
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
  std::size_t lineCount() const;
  std::size_t accepted() const;

 private:
  enum class Command { None, Drop, ShutDown, Listen, Quit };
  static constexpr std::chrono::milliseconds kCloseGrace{250};
  struct Connection {
    UniqueFd fd;
    std::string pending;
  };

  bool bindSocket();
  void run();
  void execute(Command command);
  void onReadable(std::size_t index);
  // Reads what the connection holds now; false at its end (closed or failed).
  bool readAvailable(Connection& c);
  void closeConnections(bool stop_listening);

  const bool tcp_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  UniqueFd socket_;  // the listener, or the datagram socket
  std::vector<Connection> connections_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Command command_ = Command::None;
  bool busy_ = false;  // a command is being carried out
  bool command_ok_ = true;
  std::vector<std::string> lines_;
  std::size_t accepted_ = 0;
  std::thread thread_;
};

}  // namespace kestrune::testing
