/*
 * Opens the state file read-write, trying an exclusive create first and a plain open only on
 * EEXIST, so other errors reach the caller.
 */
#include "app/state_file_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/errno_text.hpp"

namespace kestrune {

Result<UniqueFd> openStateFileForCheck(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return fail("open " + path + ": " + errnoText(errno));
  }
  return UniqueFd(fd);
}

}  // namespace kestrune
