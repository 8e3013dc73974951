#pragma once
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
};

// Refuses anything but a regular file, a character device (written in place, never replaced) or
// nothing yet: "<path> is a FIFO, not a regular file".
Result<StateTarget> resolveStatePath(const std::filesystem::path& path);

}  // namespace kestrune
