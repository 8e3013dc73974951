#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

// How to start a program: its arguments, its whole environment, its working directory.
struct BinaryRun {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value"; nothing else is inherited
  std::string cwd;
  std::optional<uid_t> user;       // run as this user (and its group id) when set; needs root
  std::chrono::seconds limit{20};  // killed after this
};

struct BinaryResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs program to its end and collects both outputs.
BinaryResult runBinary(const std::string& program, const BinaryRun& run);

}  // namespace kestrune::testing
