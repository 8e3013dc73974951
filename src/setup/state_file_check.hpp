#pragma once
#include <string>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {

// Proves a state save can succeed before any work starts: follows symbolic links to the file they
// name, creates it when missing (owner read and write only, as it will hold sign-in tokens),
// otherwise opens it for reading and writing, which a save falls back to where the folder lets no
// temporary file be made. A character device passes (it is written in place); anything else that
// is not a regular file is refused, and so are links and files that another user could have put
// in the way (state/state_trust.hpp). Then locks the file for the process's life (a second
// process on the same file is refused with the error kind "locked") and removes the temporary
// files a crashed save left beside it, which hold tokens. Where no new file can be made beside it,
// so that saves must rewrite it in place, a file its group or others could read is refused: a
// descriptor opened before would read every token written later. Neither reads nor writes the
// file and never blocks. The error reads "open <path>: <reason>", "<path> is a FIFO, not a
// regular file", "<path>: in use by another kestrune process" or "<path>: <why it is refused>".
Result<UniqueFd> openStateFileForCheck(const std::string& path);

// What `check` learns of the state file without creating, writing or cleaning anything: a missing
// file passes when its folder would let it be created; an existing one must pass the same rules
// as above, open for reading and writing, and take the lock (held until the process ends).
// Errors as above, or "<folder>: cannot create files here: <reason>".
struct StateFileLook {
  bool exists = false;
};
Result<StateFileLook> inspectStateFile(const std::string& path);

}  // namespace kestrune
