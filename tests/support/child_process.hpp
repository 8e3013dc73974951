#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::testing {

// A long-running program started for a test, its standard output and error captured in files so
// the test can read what it has written so far. Killed on destruction if still running.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value" entries added to (or replacing) the test's own
    std::filesystem::path cwd;
    std::filesystem::path output_dir;  // where stdout.txt and stderr.txt go; cwd when empty
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string out() const;
  std::string err() const;

  // Polls until pred(stdout, stderr) holds or the limit passes; false on time-out or early exit.
  bool waitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
               std::chrono::milliseconds limit);
  bool running();
  // Sends the signal and waits; returns the raw wait status.
  int stop(int signal = 15);
  // Waits for the program to end by itself (killing it after the limit); returns its exit status,
  // or -1 when it had to be killed or died by a signal.
  int wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::filesystem::path out_path_, err_path_;
};

}  // namespace kestrune::testing
