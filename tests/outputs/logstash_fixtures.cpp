/*
 * Reads from offset 0 with pread until nothing more comes, leaving the descriptor's own file
 * position unmoved.
 */
#include "logstash_fixtures.hpp"

#include <unistd.h>

namespace kestrune::testing {

std::string readFile(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace kestrune::testing
