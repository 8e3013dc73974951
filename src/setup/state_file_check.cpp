#include "setup/state_file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "state/state_path.hpp"
#include "util/atomic_file.hpp"
#include "util/errno_text.hpp"

namespace kestrune {

Result<UniqueFd> openStateFileForCheck(const std::string& path) {
  auto target = resolveStatePath(path);
  if (!target) return std::unexpected(target.error());
  const std::string name = target->path.string();
  // O_NONBLOCK: whatever may have taken the file's place since, the open must not hang on it.
  constexpr int kFlags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) fd = ::open(name.c_str(), kFlags);
  if (fd < 0) return fail("open " + name + ": " + errnoText(errno));
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return std::unexpected(notARegularFile(name, st.st_mode));
  }
  return file;
}

}  // namespace kestrune
