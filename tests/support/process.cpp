/*
 * Runs a child program with its output sent to two files and follows it by reading those files and
 * polling waitpid. The constructor prepares arguments, environment and descriptors, then forks;
 * waitFor, wait and stop afterwards share one pid and one stored wait status. Once the child is
 * collected, reaped_ keeps later calls from signalling or waiting on a pid the system may have
 * given to another process. runProcess goes through the whole cycle in one call.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/unique_fd.hpp"

extern char** environ;

namespace kestrune::testing {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Inherited entries that are overridden or unset are dropped first, so no name appears twice. With
// TZ=CET inherited and TZ set to UTC in options.env, only TZ=UTC is passed. A name in both env and
// unset_env is still set.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (options.env.contains(name) ||
        std::ranges::find(options.unset_env, name) != options.unset_env.end())
      continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

// The pointers lead into the strings of items, which must stay alive and unchanged until execve.
// The closing null marks the end of the array.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit code of 3 gives 3; a death by SIGKILL (9) gives 137.
int exitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const ProcessOptions& options) {
  // Everything the child needs is prepared before fork: only exec-safe calls after it.
  std::vector<std::string> argv_items{program.string()};
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  auto argv = pointers(argv_items);
  auto env_items = childEnvironment(options);
  auto envp = pointers(env_items);
  const std::string cwd = options.cwd.string();
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const UniqueFd in_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const UniqueFd out_fd(::open((files_.path() / "stdout").c_str(), flags, 0600));
  const UniqueFd err_fd(::open((files_.path() / "stderr").c_str(), flags, 0600));
  if (!in_fd || !out_fd || !err_fd) throw std::runtime_error("cannot open a program's files");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in_fd.get(), 0);
    ::dup2(out_fd.get(), 1);
    ::dup2(err_fd.get(), 2);
    // A failed chdir or execve shows up as exit status 127, not as an exception in the parent.
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (running()) stop(SIGKILL);
}

std::string Process::out() const { return slurp(files_.path() / "stdout"); }
std::string Process::err() const { return slurp(files_.path() / "stderr"); }

bool Process::running() {
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

bool Process::waitFor(const OutputTest& test, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (test(out(), err())) return true;
    // The files are read once more, since the program may have written its last output between the
    // first read and its end.
    if (!running()) return test(out(), err());
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Process::signal(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

int Process::stop(int signal) {
  if (!reaped_) {
    ::kill(pid_, signal);
    // A signal caught by the test itself may interrupt the wait, which is then started again.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return exitStatus(status_);
}

int Process::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      stop(SIGKILL);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exitStatus(status_);
}

// Gives 0 for a dead child too until running, wait or stop has collected it.
int Process::endingSignal() const {
  return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

ProcessRun runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const ProcessOptions& options, std::chrono::milliseconds limit) {
  ProcessRun run;
  try {
    Process process(program, args, options);
    run.status = process.wait(limit);
    run.out = process.out();
    run.err = process.err();
  } catch (const std::runtime_error&) {
    run.status = -1;
  }
  return run;
}

}  // namespace kestrune::testing
