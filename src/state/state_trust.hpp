#pragma once
#include <sys/stat.h>

#include <string>

#include "util/error.hpp"

namespace kestrune {

// Who may stand between this process and its state file. The file holds the sign-in tokens, and
// its path may lie in a folder other users share (/tmp, say), where they can plant files and
// links ahead of us. These rules decide from the owners and modes of the entry and its folder;
// every refusal names the path and the reason (error kind "refused").

// A symbolic link is followed as the kernel's protected_symlinks would allow it in a shared folder
// (the link belongs to this process's user or to the folder's owner), and only when no other
// user can change the folder's entries, which could swap the link between a look and a use.
Result<void> mayFollowLink(const std::string& name, const struct stat& link,
                           const struct stat& folder);

// A regular file may receive the tokens when it belongs to this process's user, or, for a process
// run as root, to root or to the owner of its folder (a root run in the service user's folder).
// Another user's file is refused: its owner could read what is written, whatever its mode.
Result<void> mayHoldTokens(const std::string& name, const struct stat& file,
                           const struct stat& folder);

// A file that must be written in place (no new file can replace it) may receive the tokens only
// when neither its group nor others could read it when this process opened it: a descriptor opened
// before would read every later write, whatever mode is set afterwards. The refusal reads
// "<name>: readable by others before; recreate it with mode 600".
Result<void> mayWriteTokensInPlace(const std::string& name, const struct stat& file);

}  // namespace kestrune
