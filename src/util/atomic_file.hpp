#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrune {

// The caller's say on the open file before it takes effect (its owner, a lock): an error stops
// the write.
using OpenFileHook = std::function<Result<void>(int fd)>;

// Replaces the file at path with content so that a crash at any instant leaves either the old
// file or the new one: the bytes go to a temporary file in the same folder (created rw-------,
// named "<name>.tmp-XXXXXX"), are flushed to disk, handed to before_rename, and the temporary file
// is renamed over path. On failure the old file is untouched and the temporary file removed.
Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                                 const OpenFileHook& before_rename = {});

// Writes content into what path names without replacing it: a regular file (created rw------- when
// missing) is overwritten from its start, cut to the content's length and flushed; a character
// device is written to. Anything else, a symbolic link included, is refused unwritten, as is what
// before_write refuses. Opening never blocks. A crash part-way leaves a mixed file, so this is the
// fallback where no temporary file can be made.
Result<void> writeFileInPlace(const std::filesystem::path& path, std::string_view content,
                              const OpenFileHook& before_write = {});

// Whether writeFileAtomically can make its temporary file beside path: one is made and removed
// again. False where the folder lets this process create nothing, so that only an in-place write
// could save.
bool canMakeTemporaryBeside(const std::filesystem::path& path);

// Removes the temporary files that writeFileAtomically left beside path when a crash cut it short
// (regular files of this process's user or of owner only). Returns how many it removed.
int removeLeftoverTemporaries(const std::filesystem::path& path, uid_t owner);

// The refusal of a file that is neither a regular file nor a character device, by its mode
// (st_mode): "<name> is a FIFO, not a regular file" (kind "io").
Error notARegularFile(const std::string& name, unsigned mode);

}  // namespace kestrune
