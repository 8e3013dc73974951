// Parses an arbitrary command line (the bytes split at NUL into arguments) against a command tree
// with the program's persistent flags and a child command, then renders the help screen of the
// command selected or named in the error, and the suggestions for the first argument.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/parser.hpp"
#include "setup/flags.hpp"
#include "cli/help_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(arg));

  kestrune::PersistentFlags flags;
  kestrune::Command root("kestrune", "Forward events", {}, "kestrune version 1.2.0\n");
  kestrune::Command run("run", "Start polling", [](const std::vector<std::string>&) {});
  root.addCommand(run);
  root.addPersistentFlag(kestrune::Flag{"config", 'c', "Config file", &flags.cfgFile, nullptr});
  root.addPersistentFlag(
      kestrune::Flag{"verbose", 'v', "Be verbose", &flags.verbose, &flags.verbose_changed});
  root.addPersistentFlag(
      kestrune::Flag{"minutes", 'm', "Minutes back", &flags.minutes, &flags.minutes_changed});

  const kestrune::BuiltinFlags own{.help = true, .version = true};
  auto parsed = kestrune::parseCommandLine(root, args);
  const kestrune::Command* shown = parsed ? parsed->command : parsed.error().command;
  if (shown) (void)kestrune::helpScreen(*shown, own);
  if (!args.empty()) (void)kestrune::suggestionsFor(root, args.front());
  return 0;
}
