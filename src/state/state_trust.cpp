#include "state/state_trust.hpp"

#include <unistd.h>

namespace kestrune {
namespace {

std::unexpected<Error> refused(const std::string& name, const std::string& reason) {
  return fail(name + ": " + reason, ErrorKind::Refused);
}

std::string user(uid_t uid) { return "user " + std::to_string(uid); }

// True when someone other than root and this process's user can add, remove or rename entries
// of the folder: its owner, or anyone through write permission not held back by the sticky bit.
bool othersCanChange(const struct stat& folder) {
  const uid_t self = ::geteuid();
  if (folder.st_uid != self && folder.st_uid != 0) return true;
  const bool shared_write = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return shared_write && (folder.st_mode & S_ISVTX) == 0;
}

}  // namespace

Result<void> mayFollowLink(const std::string& name, const struct stat& link,
                           const struct stat& folder) {
  if (link.st_uid != ::geteuid() && link.st_uid != folder.st_uid) {
    return refused(name, "symbolic link of " + user(link.st_uid) +
                             " not followed: it belongs neither to this process's user nor to "
                             "the folder's owner");
  }
  if (othersCanChange(folder)) {
    return refused(name, "symbolic link not followed: another user can change its folder");
  }
  return {};
}

Result<void> mayHoldTokens(const std::string& name, const struct stat& file,
                           const struct stat& folder) {
  const uid_t self = ::geteuid();
  if (file.st_uid == self) return {};
  if (self == 0 && file.st_uid == folder.st_uid) return {};
  if (self == 0 && folder.st_uid == 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return {};  // only root could have put it there: a file root gave to the service user
  }
  return refused(name, "belongs to " + user(file.st_uid) +
                           ", who could read the sign-in tokens; it is not written");
}

Result<void> mayWriteTokensInPlace(const std::string& name, const struct stat& file) {
  if ((file.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  return refused(name, "readable by others before; recreate it with mode 600");
}

}  // namespace kestrune
