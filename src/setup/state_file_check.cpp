#include "setup/state_file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "state/state_lock.hpp"
#include "state/state_path.hpp"
#include "state/state_trust.hpp"
#include "util/atomic_file.hpp"
#include "util/errno_text.hpp"

namespace kestrune {
namespace {

// A save of another process may replace the file between our open and our lock; each retry
// meets a newer file, so a few suffice unless something replaces it without end.
constexpr int kLockAttempts = 5;

Result<UniqueFd> openTarget(const StateTarget& target) {
  const std::string name = target.path.string();
  // O_NONBLOCK: whatever may have taken the file's place since, the open must not hang on it.
  // O_NOFOLLOW: nor may a link put there since be followed unchecked.
  constexpr int kFlags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) fd = ::open(name.c_str(), kFlags);
  if (fd < 0 && errno == ELOOP) return std::unexpected(notARegularFile(name, S_IFLNK));
  if (fd < 0) return fail("open " + name + ": " + errnoText(errno));
  return UniqueFd(fd);
}

// The rules once more on the file actually opened, which can no longer change under us.
Result<void> checkOpened(int fd, const StateTarget& target, struct stat& st) {
  const std::string name = target.path.string();
  if (::fstat(fd, &st) != 0) return fail("stat " + name + ": " + errnoText(errno));
  if (S_ISCHR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) return std::unexpected(notARegularFile(name, st.st_mode));
  struct stat folder {};
  if (::stat(folderOf(target.path).c_str(), &folder) != 0) {
    return fail("stat " + folderOf(target.path).string() + ": " + errnoText(errno));
  }
  return mayHoldTokens(name, st, folder);
}

bool stillAtPath(const StateTarget& target, const struct stat& opened) {
  struct stat now {};
  return ::lstat(target.path.c_str(), &now) == 0 && now.st_dev == opened.st_dev &&
         now.st_ino == opened.st_ino;
}

}  // namespace

Result<UniqueFd> openStateFileForCheck(const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    auto target = resolveStatePath(path);
    if (!target) return std::unexpected(target.error());
    auto file = openTarget(*target);
    if (!file) return file;
    struct stat st {};
    if (auto allowed = checkOpened(file->get(), *target, st); !allowed) {
      return std::unexpected(allowed.error());
    }
    if (S_ISCHR(st.st_mode)) return file;  // a device keeps nothing to share
    if (auto locked = holdStateLock(file->get(), target->path); !locked) {
      return std::unexpected(locked.error());
    }
    if (!stillAtPath(*target, st)) {
      if (attempt < kLockAttempts) continue;
      return fail(target->path.string() + ": replaced again and again while being locked");
    }
    // Only now, with the lock held, is no other process writing one of them.
    removeLeftoverTemporaries(target->path, st.st_uid);
    // Where saves can only rewrite this file, whoever could open it so far may hold it open.
    if (!canMakeTemporaryBeside(target->path)) {
      if (auto allowed = mayWriteTokensInPlace(target->path.string(), st); !allowed) {
        return std::unexpected(allowed.error());
      }
    }
    return file;
  }
}

Result<StateFileLook> inspectStateFile(const std::string& path) {
  auto target = resolveStatePath(path);
  if (!target) return std::unexpected(target.error());
  const std::string name = target->path.string();
  if (target->kind == StateTargetKind::Missing) {
    const std::string folder = folderOf(target->path).string();
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      return fail(folder + ": cannot create files here: " + errnoText(errno));
    }
    return StateFileLook{.exists = false};
  }
  constexpr int kFlags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  const int fd = ::open(name.c_str(), kFlags);
  if (fd < 0 && errno == ELOOP) return std::unexpected(notARegularFile(name, S_IFLNK));
  if (fd < 0) return fail("open " + name + ": " + errnoText(errno));
  UniqueFd file(fd);
  struct stat st {};
  if (auto allowed = checkOpened(file.get(), *target, st); !allowed) {
    return std::unexpected(allowed.error());
  }
  if (S_ISREG(st.st_mode)) {
    if (auto locked = holdStateLock(file.get(), target->path); !locked) {
      return std::unexpected(locked.error());
    }
  }
  return StateFileLook{.exists = true};
}

}  // namespace kestrune
