/*
 * Reads whole files into memory under a size limit and writes whole buffers to a descriptor. Both
 * readers pass their open descriptor to one shared loop, and failures come back as a step, with
 * errno where a system call failed.
 */
#include "util/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

using Step = FileReadError::Step;

std::expected<std::string, FileReadError> readAll(int fd, std::size_t limit) {
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means end of file, so an empty file gives an empty string, not an error.
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadError{Step::Read, errno});
    }
    // data never exceeds limit, so the subtraction cannot wrap. With limit 10 and 8 bytes held, a
    // read of 2 passes and a read of 3 is refused.
    if (static_cast<std::size_t>(n) > limit - data.size()) {
      return std::unexpected(FileReadError{Step::TooLarge, 0});
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::string, FileReadError> readWholeFile(const std::string& path,
                                                        std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(FileReadError{Step::Open, errno});
  return readAll(fd.get(), limit);
}

std::expected<std::string, FileReadError> readRegularFile(const std::string& path,
                                                          std::size_t limit) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted; a missing path is
  // reported as Step::Open.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(FileReadError{Step::Open, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{Step::NotRegular, 0, st.st_mode});
  // What stands at the path may have changed since: the open neither waits nor makes a terminal
  // ours, and the file opened is looked at again.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(FileReadError{Step::Open, errno});
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileReadError{Step::Open, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{Step::NotRegular, 0, st.st_mode});
  return readAll(fd.get(), limit);
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write the loop goes on at the first unwritten byte: 4 of 10 taken leaves 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace kestrune
