#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestrune::testing {

struct BinaryRun {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status; 128 + signal when killed; -1 when it could not start
};

struct BinaryOptions {
  std::filesystem::path cwd;                 // empty: the test's own
  std::map<std::string, std::string> env;    // added to (or replacing) the test's environment
  std::vector<std::string> unset_env;        // removed from it
  std::chrono::milliseconds timeout{10000};  // the child is killed after this
};

// Runs a program with arguments and collects both output streams and the exit status.
BinaryRun runBinary(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const BinaryOptions& options = {});

}  // namespace kestrune::testing
