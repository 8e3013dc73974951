#pragma once
#include <cstdint>
#include <string>

namespace kestrune {

// The persistent flags as the command line left them. `changed` tells a flag given on the
// command line from its default, which decides whether it outranks the other configuration sources.
struct PersistentFlags {
  std::string cfgFile;
  bool verbose = false;
  bool verbose_changed = false;
  std::uint64_t minutes = 0;
  bool minutes_changed = false;
};

// The program's flag variables, filled by the command-line parser before initConfig runs.
PersistentFlags& programFlags();

}  // namespace kestrune
