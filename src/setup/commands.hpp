#pragma once
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "setup/flags.hpp"
#include "util/error.hpp"

namespace kestrune {

// The root of the command tree: "kestrune", with the version and the persistent flags.
Command& RootCmd();
// "run": starts the polling loop.
Command& runCmd();

// Defines --config/-c, --verbose/-v and --minutes/-m on `root`, bound to `flags`.
void definePersistentFlags(Command& root, PersistentFlags& flags);

// Parses `args` against `root` and does what they ask: a help screen or the version on standard
// output, or the initialiser and then the selected command's action. A wrong command line is
// written to standard error and returned.
Result<void> runCommandLine(Command& root, const std::vector<std::string>& args);

// Runs the process arguments (those after the program name) against RootCmd(). A wrong command
// line is reported and ends the process with status 255; otherwise it returns when the action does.
void Execute(const std::vector<std::string>& args);

}  // namespace kestrune
