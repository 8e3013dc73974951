#pragma once
#include <string>

#include "util/error.hpp"

namespace kestrune {

// The machine's host name; an error when the system gives none.
Result<std::string> hostName();

}  // namespace kestrune
