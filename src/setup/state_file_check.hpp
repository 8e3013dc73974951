#pragma once
#include <string>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {

// Proves a state save can succeed before any work starts: follows symbolic links to the file they
// name, creates it when missing (owner read and write only, as it will hold sign-in tokens),
// otherwise opens it for reading and writing, which a save falls back to where the folder lets no
// temporary file be made. A character device passes (it is written in place); anything else that
// is not a regular file is refused. Neither reads nor writes the file and never blocks. The error
// reads "open <path>: <reason>" or "<path> is a FIFO, not a regular file".
Result<UniqueFd> openStateFileForCheck(const std::string& path);

}  // namespace kestrune
