// Time from starting kestrune to its first request: a loopback listener stands in for the console,
// kestrune is started against it again and again, and each start is timed from just before the
// process is spawned to the moment its connection is accepted. Prints min, median and max in ms.
// Usage: bench_first_request <kestrune> [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::perror(what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <kestrune> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("listen on 127.0.0.1");
  }

  char folder_template[] = "/tmp/kestrune-first-request-XXXXXX";
  if (!::mkdtemp(folder_template)) return fail("mkdtemp");
  const std::filesystem::path folder = folder_template;
  std::ofstream(folder / "kestrune.yaml")
      << "api:\n  key: bench\n  url: http://127.0.0.1:" << ntohs(address.sin_port)
      << "/apiv1/customer\nsleep: 3600\nstatefile: state\n";
  const std::string home = "HOME=" + folder.string();
  char* child_env[] = {const_cast<char*>(home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                       nullptr};
  // The child starts in the folder, so a relative path to the program must not stay relative.
  const std::string program = std::filesystem::absolute(argv[1]).string();
  char* child_argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("run"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<double> millis;
  for (int i = 0; i < runs; ++i) {
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, child_argv, child_env) != 0) {
      return fail("spawn kestrune");
    }
    pollfd ready{listener, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 10'000);
    const auto accepted_at = std::chrono::steady_clock::now();
    const int connection = polled > 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (connection < 0) {
      std::fprintf(stderr, "kestrune made no request within 10 s\n");
      return 1;
    }
    ::close(connection);
    millis.push_back(std::chrono::duration<double, std::milli>(accepted_at - started).count());
  }
  std::filesystem::remove_all(folder);
  std::sort(millis.begin(), millis.end());
  std::printf("%.1f %.1f %.1f\n", millis.front(), millis[millis.size() / 2], millis.back());
  return 0;
}
