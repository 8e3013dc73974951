/*
 * Walks a state path one symbolic link at a time until it meets a regular file, a character device
 * or a name it cannot examine. Each link, and the regular file at the end, is checked together
 * with the folder it lies in before the walk accepts it.
 */
#include "state/state_path.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "state/state_trust.hpp"
#include "util/atomic_file.hpp"
#include "util/errno_text.hpp"

namespace kestrune {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit when it follows links

}  // namespace

std::filesystem::path folderOf(const std::filesystem::path& path) {
  return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

Result<StateTarget> resolveStatePath(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return StateTarget{current, StateTargetKind::Missing};
    if (S_ISCHR(st.st_mode)) return StateTarget{current, StateTargetKind::CharacterDevice};
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return std::unexpected(notARegularFile(current.string(), st.st_mode));
    }
    struct stat folder {};
    if (::stat(folderOf(current).c_str(), &folder) != 0) {
      return fail("stat " + folderOf(current).string() + ": " + errnoText(errno), ErrorKind::Io);
    }
    if (S_ISREG(st.st_mode)) {
      if (auto allowed = mayHoldTokens(current.string(), st, folder); !allowed) {
        return std::unexpected(allowed.error());
      }
      return StateTarget{current, StateTargetKind::RegularFile, st.st_uid, st.st_gid};
    }
    if (auto allowed = mayFollowLink(current.string(), st, folder); !allowed) {
      return std::unexpected(allowed.error());
    }
    // links counts those already followed: a 40th link is still followed and one more fails with
    // ELOOP, which also ends a cycle of links.
    if (links == kMaxLinks) return fail("open " + path.string() + ": " + errnoText(ELOOP), ErrorKind::Io);
    std::error_code ec;
    const auto next = std::filesystem::read_symlink(current, ec);
    if (ec)
      return fail("readlink " + current.string() + ": " + errnoText(ec.value()), ErrorKind::Io);
    // A relative target counts from the link's own folder, not the working directory: /a/s
    // pointing to t gives /a/t.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
}

}  // namespace kestrune
