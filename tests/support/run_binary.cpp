/*
 * Runs a program to its end in one blocking call, collecting its output through two pipes. A poll
 * loop reads both streams side by side, so the child cannot stall on one full pipe while the
 * parent waits on the other. The loop ends when both pipes reach their end, and only then is the
 * exit status collected.
 */
#include "support/run_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/unique_fd.hpp"

extern char** environ;

namespace kestrune::testing {
namespace {

// Overridden and unset names are left out of the inherited entries, then options.env is appended,
// so it wins over unset_env.
std::vector<std::string> childEnvironment(const BinaryOptions& options) {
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

// Valid only while items is neither changed nor destroyed; execve needs the null at the end.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Read and write ends of a new pipe; both empty when it cannot be made.
std::pair<UniqueFd, UniqueFd> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

BinaryRun runBinary(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const BinaryOptions& options) {
  BinaryRun run;
  auto [out_read, out_write] = makePipe();
  auto [err_read, err_write] = makePipe();
  // Without both pipes nothing is started and the status stays -1.
  if (!out_write || !err_write) return run;
  // Everything the child needs is prepared before fork: only exec-safe calls after it.
  std::vector<std::string> argv_items{program.string()};
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  auto argv = pointers(argv_items);
  auto env_items = childEnvironment(options);
  auto envp = pointers(env_items);
  const std::string cwd = options.cwd.string();

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_write.get(), 1);
    dup2(err_write.get(), 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its own write ends, or the reads below would never see end of file.
  out_write.reset();
  err_write.reset();
  if (pid < 0) return run;

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  UniqueFd* ends[2] = {&out_read, &err_read};
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The kill is sent once, and the loop goes on to collect what is still in the pipes. Less than
    // a whole millisecond left counts as none, so poll is not given a negative, endless timeout
    // here.
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, 2, killed ? 1000 : static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // A hang-up can arrive with data still buffered, so the stream is finished only when read
      // returns 0 or fails for a reason other than an interruption.
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
        // poll skips entries with a negative descriptor, so a finished stream no longer wakes it.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Closed before the wait, so a child still writing is not left blocked on a full pipe.
  out_read.reset();
  err_read.reset();
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid) {
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) run.status = 128 + WTERMSIG(wstatus);
  }
  return run;
}

}  // namespace kestrune::testing
