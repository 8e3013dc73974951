#include "support/sim_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/unique_fd.hpp"

extern char** environ;

namespace kestrune::testing {

SimProcess::SimProcess(std::vector<std::string> args) {
#ifndef CONSOLE_SIM_BIN
  throw std::runtime_error("console-sim is not built");
#else
  static int serial = 0;
  log_ = std::filesystem::temp_directory_path() /
         ("console-sim-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log");
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  UniqueFd out_read(out[0]), out_write(out[1]);

  args.insert(args.begin(), CONSOLE_SIM_BIN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  if (rc != 0) throw std::runtime_error("cannot start console-sim");

  // The first line names the port; wait for it a bounded time.
  std::string line;
  char c;
  pollfd p{out_read.get(), POLLIN, 0};
  while (line.size() < 200 && poll(&p, 1, 10'000) > 0 && read(out_read.get(), &c, 1) == 1 &&
         c != '\n') {
    line.push_back(c);
  }
  out_read.reset();
  const auto colon = line.rfind(':');
  if (!line.starts_with("listening on ") || colon == std::string::npos) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("console-sim did not start: " + line);
  }
  port_ = std::stoi(line.substr(colon + 1));
#endif
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove(log_, ignored);
}

std::string SimProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string SimProcess::requestLog() const {
  std::ifstream in(log_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestrune::testing
