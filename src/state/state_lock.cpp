#include "state/state_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/errno_text.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

struct HeldLock {
  std::filesystem::path path;
  UniqueFd file;         // the locked state file; closing it would release the lock
  UniqueFd replacement;  // a save's new file, locked before its rename
};

// The main thread alone saves and starts, so the one lock needs no mutex.
HeldLock& held() {
  static HeldLock lock;
  return lock;
}

bool sameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Result<UniqueFd> lockedCopy(int fd, const std::string& name) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(name + ": in use by another kestrune process", ErrorKind::Locked);
    return fail("lock " + name + ": " + errnoText(errno), ErrorKind::Io);
  }
  // A copy of the descriptor shares the open file and so the lock, whoever closes the original.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail("lock " + name + ": " + errnoText(errno), ErrorKind::Io);
  return copy;
}

}  // namespace

Result<void> holdStateLock(int fd, const std::filesystem::path& path) {
  // Held already (a second start-up in one process): another lock of the same file would only
  // collide with our own.
  if (held().file && sameFile(fd, held().file.get())) {
    held().path = path;
    return {};
  }
  auto copy = lockedCopy(fd, path.string());
  if (!copy) return std::unexpected(copy.error());
  held() = HeldLock{path, std::move(*copy), {}};
  return {};
}

bool holdsStateLock(const std::filesystem::path& path) {
  return held().file && held().path == path;
}

Result<void> lockReplacement(int fd) {
  auto copy = lockedCopy(fd, held().path.string());
  if (!copy) return std::unexpected(copy.error());
  held().replacement = std::move(*copy);
  return {};
}

void takeOverStateLock() {
  if (held().replacement) held().file = std::move(held().replacement);
}

Result<void> confirmStateLock(int fd) {
  HeldLock& lock = held();
  if (!lock.file || sameFile(fd, lock.file.get())) return {};
  auto copy = lockedCopy(fd, lock.path.string());
  if (!copy) return std::unexpected(copy.error());
  lock.file = std::move(*copy);
  return {};
}

}  // namespace kestrune
