#pragma once
#include <string>

namespace kestrune {

// The program's name exactly as it was invoked (argv[0], path included), set once by main before
// anything reads it. Empty until set.
void setProgramName(std::string name);
const std::string& programName();

}  // namespace kestrune
