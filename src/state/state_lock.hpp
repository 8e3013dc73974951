#pragma once
#include <filesystem>

#include "util/error.hpp"

namespace kestrune {

// Keeps a second process off the state file this one uses: two instances on one file would
// forward every event twice and overwrite each other's position. The lock is the kernel's (flock)
// on the file itself, so it goes with the process however that ends, kill -9 included. Saves
// replace the file with a new one, so the lock moves to each new file before it is renamed into
// place; a starting process checks that the file it locked is still the one at the path.

// Locks the open state file fd (the file at path) for the rest of the process's life. Error kind
// "locked", "<path>: in use by another kestrune process", when another process holds it.
Result<void> holdStateLock(int fd, const std::filesystem::path& path);

// Whether this process holds the lock of the state file at path.
bool holdsStateLock(const std::filesystem::path& path);

// Before a save renames its new file fd into place: locks it, so that no moment exists where the
// file at the path is unlocked. takeOverStateLock() after the rename makes it the one held;
// without it the lock of the old file stays.
Result<void> lockReplacement(int fd);
void takeOverStateLock();

// Before a save writes the open file fd in place: the file locked, or, when the file at the path
// was replaced by other means, the lock moved to it; refused when another process holds that one.
Result<void> confirmStateLock(int fd);

}  // namespace kestrune
