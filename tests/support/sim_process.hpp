#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace kestrune::testing {

// A console-sim child process listening on a free loopback port. Its request log is its standard
// error. Ended with SIGTERM and reaped on destruction.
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
  std::string requestLog() const { return process_->err(); }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace kestrune::testing
