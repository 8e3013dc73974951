#pragma once
#include <string>
#include <vector>

namespace kestrune {

// The action of `run`: the polling loop. It ignores its arguments and never returns.
void runEvents(const std::vector<std::string>& args);

}  // namespace kestrune
