#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace kestrune {

// What the command line asks for.
struct Invocation {
  Command* command = nullptr;
  std::vector<std::string> args;  // non-flag arguments after the command name
  bool help = false;
  bool version = false;
};

// A command line that cannot be run. A flag error is followed by the usage block of `command`.
struct CommandLineError {
  std::string message;
  Command* command = nullptr;
  bool flag_error = false;
};

// Selects the command (the first non-flag argument names a child of root, or root is selected)
// and sets the flags of that command, writing their values into the bound variables.
std::expected<Invocation, CommandLineError> parseCommandLine(Command& root,
                                                             const std::vector<std::string>& args);

// Names of the visible children of root that are within an edit distance of 2 of `typed` or
// begin with it, ignoring letter case.
std::vector<std::string> suggestionsFor(const Command& root, std::string_view typed);

}  // namespace kestrune
