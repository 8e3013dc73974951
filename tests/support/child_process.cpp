/*
 * Starts a program with its output going to two files and follows it by polling. The constructor
 * prepares files, arguments and environment before the fork, so the child has just system calls
 * left to make. Afterwards running(), stop() and wait() share status_ and reaped_: whichever first
 * collects the child stores its status, and the others then leave the pid alone. The output files
 * are not removed at the end.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/unique_fd.hpp"

extern char** environ;

namespace kestrune::testing {
namespace {

// Reads the file afresh on each call, so it sees what the child has written by now. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keyed by variable name, so an entry in extra replaces the inherited one, and the last of several
// with the same name wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv;
  }
  for (const auto& kv : extra) env[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(v);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
  auto dir = options.output_dir.empty() ? options.cwd : options.output_dir;
  if (dir.empty()) dir = std::filesystem::current_path();
  // The pid keeps test processes that share a directory apart, the counter the children within one
  // process.
  static int counter = 0;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
  out_path_ = dir / ("stdout-" + tag + ".txt");
  err_path_ = dir / ("stderr-" + tag + ".txt");

  auto env = mergedEnvironment(options.env);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // These pointers lead into env and the by-value options, both of which live until the
  // constructor returns, past the child's execve.
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  const UniqueFd out_fd(open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const UniqueFd err_fd(open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out_fd || !err_fd) throw std::runtime_error("cannot create output files");

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out_fd.get(), 1);
    dup2(err_fd.get(), 2);
    const int devnull = open("/dev/null", O_RDONLY);
    // Standard input is at its end from the start, so a child that reads it does not wait on the
    // terminal.
    if (devnull >= 0) dup2(devnull, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // execve does not search PATH, and a relative argv[0] is resolved after the chdir above.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) stop(SIGKILL);
}

std::string ChildProcess::out() const { return slurp(out_path_); }
std::string ChildProcess::err() const { return slurp(err_path_); }

bool ChildProcess::running() {
  if (reaped_) return false;
  // With WNOHANG the call returns 0 while the child still runs, and its pid once, when it has
  // ended. After that the system may give the pid to another process, hence reaped_.
  const pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

bool ChildProcess::waitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred(out(), err())) return true;
    // The child may have written its last output between the check above and its exit, so the
    // files are read once more.
    if (!running()) return pred(out(), err());
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int ChildProcess::stop(int signal) {
  if (!reaped_) {
    kill(pid_, signal);
    // Waits without a limit, so the signal has to be one that ends the program.
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return status_;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      stop(SIGKILL);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Decodes the status that stop() returns raw: exit(3) is 3 here but 768 there on Linux.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace kestrune::testing
