#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::testing {

// A console-sim child process listening on a free loopback port. Its request log (standard
// error) goes to a file the test can read. Ended with SIGTERM and reaped on destruction.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path = "") const;
  // What the simulator has written on standard error so far.
  std::string requestLog() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_;
};

}  // namespace kestrune::testing
