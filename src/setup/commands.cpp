/*
 * Defines the root and run commands and carries out a command line. Execute hands the arguments to
 * runCommandLine, which parses them against the command tree and then prints help or the version,
 * or runs an initialiser followed by the command's action. The commands are function-local
 * statics, so each accessor returns the same object and what is attached to it stays. Subcommands
 * and flags must be attached before the parse.
 */
#include "setup/commands.hpp"

#include <cstdio>
#include <cstdlib>

#include "cli/help_text.hpp"
#include "cli/parser.hpp"
#include "cli/quote.hpp"
#include "config/store.hpp"
#include "report/error_reporter.hpp"
#include "run/poller.hpp"
#include "setup/api_settings_setup.hpp"
#include "setup/config_report.hpp"
#include "util/version.hpp"

namespace kestrune {
namespace {

// Written by length, since a string_view need not end in a null byte.
void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// `help [command]`: the screen of the named child of the root, or of the root itself.
void showHelp(const Command& root, const std::vector<std::string>& args) {
  // Printed on behalf of another command, whose own --version does not exist here.
  const BuiltinFlags shown{.help = true, .version = false};
  if (args.empty()) {
    write(stdout, helpScreen(root, shown));
    return;
  }
  // Only the first argument is looked up, though the complaint below quotes them all. An unknown
  // topic is printed but not returned as an error, so Execute does not end the process for it.
  if (const Command* target = root.findChild(args.front())) {
    write(stdout, helpScreen(*target, shown));
    return;
  }
  write(stderr, "Unknown help topic " + backquoteList(args) + "\n" + usageBlock(root, {}));
}

Command& helpCmd() {
  static Command help("help [command]", "Help about any command",
                      [](const std::vector<std::string>& args) {
                        // An action receives only its arguments, so the root is found by climbing
                        // from help itself. This works under whichever root help was added to.
                        const Command* root = &helpCmd();
                        while (root->parent()) root = root->parent();
                        showHelp(*root, args);
                      });
  return help;
}

void writeError(const Command& root, const CommandLineError& error) {
  std::string text = "Error: " + error.message + "\n";
  // A bad flag gets the usage of the command it was given to; other mistakes get a pointer to the
  // root's --help.
  if (error.flag_error) {
    text += usageBlock(*error.command, {.help = true, .version = true}) + "\n";
  } else {
    text += "Run '" + std::string(root.name()) + " --help' for usage.\n";
  }
  write(stderr, text);
}

}  // namespace

Command& RootCmd() {
  // The empty action makes runCommandLine print the help screen when no subcommand is given.
  static Command root("kestrune", "Download events from Quillon API to deliver to a logger", {},
                      std::string(kVersion));
  return root;
}

Command& runCmd() {
  static Command run("run", "Start polling API and delivery to configured logger",
                     [](const std::vector<std::string>&) {
                       // Warns before polling starts. The configuration is read when the action
                       // runs, by which time the initialiser has filled it.
                       warnNoApiKey(config());
                       runEvents(readApiSettings(config()));
                     });
  return run;
}

// The parser writes through these pointers, so flags must outlive the parsing of root.
void definePersistentFlags(Command& root, PersistentFlags& flags) {
  root.addPersistentFlag(
      Flag{"config", 'c', "Config file (default is kestrune.yaml)", &flags.cfgFile, nullptr});
  root.addPersistentFlag(
      Flag{"verbose", 'v', "Be verbose in logging", &flags.verbose, &flags.verbose_changed});
  root.addPersistentFlag(Flag{"minutes", 'm', "Minutes before now to request (default: now)",
                              &flags.minutes, &flags.minutes_changed});
}

Result<void> runCommandLine(Command& root, const std::vector<std::string>& args) {
  // Added before the parse so that "help" is recognised, and only where there are subcommands to
  // explain.
  if (!root.children().empty()) root.addCommand(helpCmd());
  auto inv = parseCommandLine(root, args);
  if (!inv) {
    writeError(root, inv.error());
    return fail(inv.error().message);
  }
  const Command& command = *inv->command;
  const BuiltinFlags own{.help = true, .version = true};
  // Help wins when both --help and --version are given. These branches skip the initialiser, so
  // they work without a usable configuration.
  if (inv->help) {
    write(stdout, helpScreen(command, own));
  } else if (&command == &root && inv->version) {
    write(stdout, versionLine(command));
  } else if (!command.action()) {
    write(stdout, helpScreen(command, own));
  } else {
    // A command with its own initialiser (check) loads the configuration its own way.
    const auto& initialiser = command.initialiser() ? command.initialiser() : root.initialiser();
    if (initialiser) initialiser();
    command.action()(inv->args);
  }
  return {};
}

void Execute(const std::vector<std::string>& args) {
  if (auto ran = runCommandLine(RootCmd(), args); !ran) {
    reporter().capture(ran.error());
    // _Exit need not flush stdio buffers, so pending output is written here.
    std::fflush(nullptr);
    std::_Exit(255);  // at once: no exit handlers, the reporter is not flushed
  }
}

}  // namespace kestrune
