#pragma once
#include <string>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {

// Proves the state file can be written before any work starts: creates it when missing (owner
// read and write only, as it will hold sign-in tokens), otherwise opens it for reading and
// writing. Neither reads nor writes it. The error reads "open <path>: <reason>".
Result<UniqueFd> openStateFileForCheck(const std::string& path);

}  // namespace kestrune
