#pragma once
#include <string>

namespace kestrune {

// Loads the configuration, checks the state file, picks the event log's format and attaches the
// outputs. Runs once, after the command line is parsed and before a command's action. It returns,
// or ends the process with the status its failure calls for.
void initConfig();

// The first steps of initConfig, which `check` shares: binds the flags, sets the defaults, reads
// the configuration file, the key files and the environment, and checks every typed key. A file
// that cannot be read or a value that cannot be used ends the process with status 2 (each
// problem on a line of standard error). Returns the configuration file's path.
std::string loadConfiguration();

class Store;
// Steps of initConfig, on their own for tests.
// verbose: the event log on standard output, both loggers at debug.
void applyVerbose(const Store& store);
// output_format exactly "json": the JSON line format; anything else: text, event log settings.
void chooseEventLogFormat(const Store& store);

}  // namespace kestrune
