#pragma once

namespace kestrune {

// Loads the configuration, checks the state file, picks the event log's format and attaches the
// outputs. Runs once, after the command line is parsed and before a command's action. It returns,
// or ends the process with the status its failure calls for.
void initConfig();

}  // namespace kestrune
