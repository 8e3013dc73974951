#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrune {

// Replaces the file at path with content so that a crash at any instant leaves either the old
// file or the new one: the bytes go to a temporary file in the same folder (created rw-------),
// are flushed to disk, and the temporary file is renamed over path. On failure the old file is
// untouched and the temporary file removed.
Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view content);

// Writes content into what path names without replacing it: a regular file (created rw------- when
// missing) is overwritten from its start, cut to the content's length and flushed; a character
// device is written to. Anything else is refused unwritten. Opening never blocks. A crash part-way
// leaves a mixed file, so this is the fallback where no temporary file can be made.
Result<void> writeFileInPlace(const std::filesystem::path& path, std::string_view content);

// The refusal of a file that is neither a regular file nor a character device, by its mode
// (st_mode): "<name> is a FIFO, not a regular file" (kind "io").
Error notARegularFile(const std::string& name, unsigned mode);

}  // namespace kestrune
