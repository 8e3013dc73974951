#pragma once
#include <sys/types.h>

#include <filesystem>

#include "util/error.hpp"

namespace kestrune {

enum class StateTargetKind { Missing, RegularFile, CharacterDevice };

// The file a state path stands for once its symbolic links are followed: saves write there, so a
// link stays a link. A path that cannot be examined counts as missing, leaving the open that
// follows to say why.
struct StateTarget {
  std::filesystem::path path;
  StateTargetKind kind = StateTargetKind::Missing;
  uid_t owner = static_cast<uid_t>(-1);  // of a regular file: a save gives its new file these
  gid_t group = static_cast<gid_t>(-1);
};

// Refuses anything but a regular file, a character device (written in place, never replaced) or
// nothing yet: "<path> is a FIFO, not a regular file"; refuses links and files that the rules of
// state_trust.hpp refuse (kind "refused"), each with its reason.
Result<StateTarget> resolveStatePath(const std::filesystem::path& path);

// The folder of a path, "." for a bare name.
std::filesystem::path folderOf(const std::filesystem::path& path);

}  // namespace kestrune
