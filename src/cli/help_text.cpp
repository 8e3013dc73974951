/*
 * Builds the usage, help and version texts of a command from its place in the command tree. The
 * usage block is put together from use lines, child commands and two flag lists, and the help
 * screen sets the short description above it. Flags and children are sorted by name in copies, so
 * the command's own lists keep their order.
 */
#include "cli/help_text.hpp"

#include <algorithm>

namespace kestrune {
namespace {

// The help and version flags are never read through their binding when only shown.
bool unusedFlagTarget = false;

// Recurses up to the root, then adds names on the way back, so a child "run" of "app" gives "app
// run".
std::string commandPath(const Command& command) {
  if (!command.parent()) return std::string(command.name());
  return commandPath(*command.parent()) + " " + std::string(command.name());
}

std::string flagPart(const Flag& flag) {
  std::string part = "  ";
  if (flag.shorthand) {
    part += '-';
    part += flag.shorthand;
    part += ", ";
  } else {
    // Four spaces take the place of "-x, ", which keeps the long names in one column.
    part += "    ";
  }
  part += "--";
  part += flag.name;
  if (flag.takesValue()) {
    part += ' ';
    part += flag.typeName();
  }
  return part;
}

void appendFlagList(std::string& out, std::string_view title, std::vector<Flag> flags) {
  if (flags.empty()) return;
  std::ranges::sort(flags, {}, &Flag::name);
  std::size_t width = 0;
  for (const auto& f : flags) width = std::max(width, flagPart(f).size());
  out += '\n';
  out += title;
  out += ":\n";
  for (const auto& f : flags) {
    std::string part = flagPart(f);
    // The longest entry gets three spaces after it and shorter ones more, so the help texts line
    // up. If "  -h, --help" is the longest at 12 characters, each entry is padded to 15.
    part.resize(width + 3, ' ');
    out += part;
    out += f.usage;
    out += '\n';
  }
}

// Inherited flags are left out here because they get a list of their own.
std::vector<Flag> ownFlags(const Command& command, BuiltinFlags shown) {
  std::vector<Flag> flags = command.persistentFlags();
  if (shown.help) flags.push_back(helpFlag(command, &unusedFlagTarget));
  if (shown.version && !command.version().empty())
    flags.push_back(versionFlag(command, &unusedFlagTarget));
  return flags;
}

}  // namespace

Flag helpFlag(const Command& command, bool* target) {
  return Flag{"help", 'h', "help for " + std::string(command.name()), target};
}

Flag versionFlag(const Command& command, bool* target) {
  return Flag{"version", 0, "version for " + std::string(command.name()), target};
}

std::string usageBlock(const Command& command, BuiltinFlags shown) {
  std::string out = "Usage:\n";
  if (command.action()) {
    out += "  ";
    // The parents contribute only their names, while the command itself shows its full use line,
    // including what follows the name.
    out += command.parent() ? commandPath(*command.parent()) + " " + command.use() : command.use();
    out += " [flags]\n";
  }
  const bool has_children = !command.children().empty();
  if (has_children) {
    out += "  " + commandPath(command) + " [command]\n";
    std::vector<const Command*> children(command.children().begin(), command.children().end());
    std::ranges::sort(children, {}, &Command::name);
    out += "\nAvailable Commands:\n";
    for (const Command* c : children) {
      std::string name = "  " + std::string(c->name());
      // resize would cut a long name, so the width is at least the name's own. "  run" is padded
      // from 5 to 13 characters before the separating space.
      name.resize(std::max<std::size_t>(name.size(), 13), ' ');
      out += name + " " + c->shortDescription() + "\n";
    }
  }
  appendFlagList(out, "Flags", ownFlags(command, shown));
  appendFlagList(out, "Global Flags", command.inheritedFlags());
  if (has_children) {
    out += "\nUse \"" + commandPath(command) +
           " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string helpScreen(const Command& command, BuiltinFlags shown) {
  return command.shortDescription() + "\n\n" + usageBlock(command, shown);
}

std::string versionLine(const Command& command) {
  return std::string(command.name()) + " version " + command.version() + "\n";
}

}  // namespace kestrune
