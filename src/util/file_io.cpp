#include "util/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/unique_fd.hpp"

namespace kestrune {

std::expected<std::string, FileReadError> readWholeFile(const std::string& path,
                                                        std::size_t limit) {
  using Step = FileReadError::Step;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(FileReadError{Step::Open, errno});
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadError{Step::Read, errno});
    }
    if (static_cast<std::size_t>(n) > limit - data.size()) {
      return std::unexpected(FileReadError{Step::TooLarge, 0});
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace kestrune
