/*
 * Runs a program to its end and gathers its standard output and error through two pipes. The
 * parent forks, then polls both pipes in turn until both reach end of file or the time limit kills
 * the child, and last reaps it for the exit status. Reading both at once matters: a child blocked
 * on one full pipe would never finish the other.
 */
#include "support/binary_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kestrune::testing {
namespace {

// The result points into the strings of items, so items must stay alive and unchanged while it is
// in use. The closing null is what execve takes as the end of the list.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

BinaryResult runBinary(const std::string& program, const BinaryRun& run) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends in the new program; the copies dup2 makes on 1 and
  // 2 do not inherit the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  std::vector<std::string> envp = run.env;
  auto argp = pointers(argv);
  auto envpp = pointers(envp);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(126);
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (run.user && (::setgid(*run.user) != 0 || ::setuid(*run.user) != 0)) ::_exit(126);
    ::execve(program.c_str(), argp.data(), envpp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  BinaryResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as time-out. A
    // child killed here reports 128 + 9 = 137.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may come without POLLIN; the read then returns 0, which is how the end of the
      // stream is noticed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the clean-up after the loop does not close this one
        // again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace kestrune::testing
