#pragma once
#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace kestrune {

// Replaces the file at path with content so that a crash at any instant leaves either the old
// file or the new one: the bytes go to a temporary file in the same folder (created rw-------),
// are flushed to disk, and the temporary file is renamed over path. On failure the old file is
// untouched and the temporary file removed.
Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace kestrune
