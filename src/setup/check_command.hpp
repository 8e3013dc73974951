#pragma once
#include "cli/command.hpp"

namespace kestrune {

// "check": loads the configuration as run does, then checks the state file (without writing it),
// signs in to the console once and tries each enabled output without sending an event. One line
// per check on standard output; exit status 0 when all pass, 1 when one failed, 2 when the
// configuration cannot be used. Its own initialiser replaces the root's: nothing is attached.
Command& checkCmd();

}  // namespace kestrune
