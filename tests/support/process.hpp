#pragma once
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrune::testing {

struct ProcessOptions {
  std::filesystem::path cwd = {};               // empty: the test's own
  std::map<std::string, std::string> env = {};  // added to (or replacing) the test's environment
  std::vector<std::string> unset_env = {};      // removed from it
};

// A program started for a test. Its standard output and error go to files of its own, so the
// test can read what it has written so far; standard input is /dev/null. Killed and reaped on
// destruction if still running.
//
// Exit statuses below are the program's exit code, or 128 + the signal that ended it.
class Process {
 public:
  using OutputTest = std::function<bool(const std::string& out, const std::string& err)>;

  Process(const std::filesystem::path& program, const std::vector<std::string>& args,
          const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Polls until test(out, err) holds or the limit passes; false on time-out, or when the program
  // ended without it holding.
  bool waitFor(const OutputTest& test, std::chrono::milliseconds limit);
  bool running();
  // Sends the signal and returns at once.
  void signal(int signal);
  // Sends the signal and waits for the end; the exit status.
  int stop(int signal = SIGTERM);
  // Waits for the program to end by itself; its exit status, or -1 when the limit passed first
  // (it is then killed).
  int wait(std::chrono::milliseconds limit);
  // The signal that ended the program, 0 while it runs or when it exited by itself: tells a
  // death by SIGTERM from an exit(143).
  int endingSignal() const;

 private:
  TempDir files_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// What a program run to its end wrote, and its exit status (-1 when it could not start or did
// not end within the limit).
struct ProcessRun {
  std::string out;
  std::string err;
  int status = -1;
};

ProcessRun runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const ProcessOptions& options = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestrune::testing
