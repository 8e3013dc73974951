// The resident memory of a process that does nothing but load libcurl and initialise it: the floor
// under any program built on it, printed in KiB beside kestrune's idle figure.
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <string>

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) std::printf("%ld\n", std::stol(line.substr(6)));
  }
  curl_global_cleanup();
  return 0;
}
