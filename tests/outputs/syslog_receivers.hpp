#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "util/unique_fd.hpp"

namespace kestrune::testing {

// A listening socket made by the test: TCP on a loopback address (port 0, read back) or a Unix
// socket of either type at a path. Each read waits at most `limit`.
class SyslogReceiver {
 public:
  static SyslogReceiver tcp(const std::string& loopback = "127.0.0.1");
  static SyslogReceiver unixSocket(int type, const std::filesystem::path& path);

  int port() const { return port_; }
  // Accepts the next connection of a stream listener; false after the limit.
  bool accept(std::chrono::milliseconds limit);
  // As accept(), handing the connection to the caller, who closes it.
  bool acceptFd(std::chrono::milliseconds limit, int& fd);
  // Closes the accepted connection (the peer sees an orderly close).
  void closeConnection() { conn_.reset(); }
  // Stops listening: new connections are refused.
  void closeListener() { listener_.reset(); }
  // The next datagram; empty after the limit.
  std::string readDatagram(std::chrono::milliseconds limit);
  // Reads the stream until it has n line feeds; what has come so far after the limit.
  std::string readLines(std::size_t n, std::chrono::milliseconds limit);

 private:
  UniqueFd listener_;
  UniqueFd conn_;
  int port_ = 0;
};

// Standard error of this process, sent to a file for the object's lifetime.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;

 private:
  UniqueFd file_;
  UniqueFd saved_;
};

}  // namespace kestrune::testing
