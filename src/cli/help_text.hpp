#pragma once
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace kestrune {

// The runner's own flags exist only on the command actually being run, so a screen printed on
// behalf of another command shows fewer of them.
struct BuiltinFlags {
  bool help = false;
  bool version = false;
};

// The --help flag of a command, bound to `target`.
Flag helpFlag(const Command& command, bool* target);
// The --version flag of a command that has a version, bound to `target`.
Flag versionFlag(const Command& command, bool* target);

// "Usage:", the use lines, the command list, the flag lists and the footer.
std::string usageBlock(const Command& command, BuiltinFlags shown);
// The short description, an empty line and the usage block.
std::string helpScreen(const Command& command, BuiltinFlags shown);
// "<name> version <version>" and a line feed.
std::string versionLine(const Command& command);

}  // namespace kestrune
