/*
 * Turns the argument list into the command to run, its remaining words and the help and version
 * marks. It scans the arguments twice, because the accepted flags depend on the command, while the
 * command's name may come after flags. The first scan knows only the root's flags, stores nothing
 * and finds the name; the second uses the chosen command's flags and stores their values. Errors
 * carry the command they concern.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <cctype>

#include "cli/help_text.hpp"
#include "util/edit_distance.hpp"
#include "util/quote.hpp"

namespace kestrune {
namespace {

const Flag* findLong(const std::vector<Flag>& flags, std::string_view name) {
  for (const auto& f : flags)
    if (f.name == name) return &f;
  return nullptr;
}

const Flag* findShort(const std::vector<Flag>& flags, char c) {
  for (const auto& f : flags)
    if (f.shorthand == c) return &f;
  return nullptr;
}

std::string flagNames(const Flag& f) {
  std::string names;
  if (f.shorthand) {
    names += '-';
    names += f.shorthand;
    names += ", ";
  }
  return names + "--" + f.name;
}

std::string invalidArgument(std::string_view value, const Flag& f, const Error& reason) {
  return "invalid argument " + quoteText(value) + " for " + quoteText(flagNames(f)) +
         " flag: " + reason.message;
}

// Walks the arguments against a flag set. With `apply`, flag values are stored and every
// unknown flag or bad value is an error; without, unknown flags are skipped and nothing is
// stored, which is enough to tell flag values from the command name.
class FlagScanner {
 public:
  FlagScanner(const std::vector<Flag>& flags, bool apply) : flags_(flags), apply_(apply) {}

  // Returns the words that are neither flags nor flag values, in order. The helpers take the index
  // by reference and move it on when they use up the next argument as a value.
  Result<std::vector<std::string>> scan(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // The "--" itself is dropped, and what follows is positional even if it starts with a dash.
      if (a == "--") {
        positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      Result<void> r;
      if (a.starts_with("--")) {
        r = longFlag(args, i);
      } else if (a.size() > 1 && a[0] == '-') {
        r = shorthandGroup(args, i);
      } else {
        positional.push_back(a);
      }
      if (!r) return std::unexpected(r.error());
    }
    return positional;
  }

 private:
  Result<void> store(const Flag& f, std::string_view value) {
    // The value is not parsed when probing, but the caller has already stepped past it, which is
    // what keeps it out of the positional words.
    if (!apply_) return {};
    if (auto r = f.set(value); !r) return fail(invalidArgument(value, f, r.error()));
    return {};
  }

  Result<void> longFlag(const std::vector<std::string>& args, std::size_t& i) {
    std::string_view body = std::string_view(args[i]).substr(2);
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const Flag* f = findLong(flags_, name);
    if (!f) {
      if (apply_) return fail("unknown flag: --" + std::string(name));
      return {};
    }
    // The part after "=" is the value even when empty, so "--name=" stores empty text in a string
    // flag. A boolean takes this path too, as in "--flag=false".
    if (eq != std::string_view::npos) return store(*f, body.substr(eq + 1));
    if (!f->takesValue()) {
      if (apply_) f->setTrue();
      return {};
    }
    // The next argument is taken as it stands, even if it starts with a dash.
    if (i + 1 < args.size()) return store(*f, args[++i]);
    if (apply_) return fail("flag needs an argument: --" + std::string(name));
    return {};
  }

  // Boolean letters can be strung together until one takes a value, which ends the group. With a
  // boolean v and a string c, "-vcPATH" sets v and stores PATH in c.
  Result<void> shorthandGroup(const std::vector<std::string>& args, std::size_t& i) {
    const std::string_view group = std::string_view(args[i]).substr(1);
    for (std::size_t j = 0; j < group.size(); ++j) {
      const Flag* f = findShort(flags_, group[j]);
      if (!f) {
        if (apply_) {
          return fail("unknown shorthand flag: " + quoteText(group.substr(j, 1)) + " in -" +
                      std::string(group));
        }
        continue;
      }
      std::string_view rest = group.substr(j + 1);
      if (!f->takesValue()) {
        if (rest.starts_with('=')) return store(*f, rest.substr(1));
        if (apply_) f->setTrue();
        continue;
      }
      // The rest of the group is the value (-cPATH, -c=PATH), else the next argument.
      if (rest.starts_with('=')) rest.remove_prefix(1);
      // The second test is for "-c=": the rest is empty once "=" is removed, yet an empty value
      // was given, so the next argument is left alone.
      if (!rest.empty() || j + 1 < group.size()) return store(*f, rest);
      if (i + 1 < args.size()) return store(*f, args[++i]);
      if (apply_) return fail("flag needs an argument: -" + std::string(1, group[j]));
      return {};
    }
    return {};
  }

  // Held by reference, so the flag list must outlive the scanner.
  const std::vector<Flag>& flags_;
  const bool apply_;
};

// The command's own flags come before inherited ones, and lookups return the first match, so the
// nearest definition wins. The help and version flags point into inv, which must stay in place
// while the list is in use.
std::vector<Flag> flagsOf(const Command& command, Invocation& inv) {
  std::vector<Flag> flags = command.persistentFlags();
  const auto inherited = command.inheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  flags.push_back(helpFlag(command, &inv.help));
  if (!command.version().empty()) flags.push_back(versionFlag(command, &inv.version));
  return flags;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string unknownCommand(const Command& root, const std::string& typed) {
  std::string message = "unknown command " + quoteText(typed) + " for " + quoteText(root.name());
  const auto suggestions = suggestionsFor(root, typed);
  if (!suggestions.empty()) {
    message += "\n\nDid you mean this?\n";
    for (const auto& s : suggestions) message += "\t" + s + "\n";
  }
  return message;
}

}  // namespace

// Ignores case and accepts up to two edits or a typed prefix, so "ru" suggests "run". The result
// keeps the children's order and their own spelling.
std::vector<std::string> suggestionsFor(const Command& root, std::string_view typed) {
  const std::string word = lowered(typed);
  std::vector<std::string> out;
  for (const Command* c : root.children()) {
    // The built-in help command is listed but never suggested.
    if (c->name() == "help") continue;
    const std::string name = lowered(c->name());
    if (editDistance(word, name) <= 2 || name.starts_with(word)) out.emplace_back(c->name());
  }
  return out;
}

std::expected<Invocation, CommandLineError> parseCommandLine(Command& root,
                                                             const std::vector<std::string>& args) {
  Invocation inv;
  inv.command = &root;
  {
    // Gives the help and version flags something to bind to; the scan without apply leaves it
    // untouched.
    Invocation probe;
    const auto root_flags = flagsOf(root, probe);
    const auto words = FlagScanner(root_flags, false).scan(args);
    // With no positional word the root stays the command.
    if (words && !words->empty()) {
      Command* child = root.findChild(words->front());
      if (!child)
        return std::unexpected(CommandLineError{unknownCommand(root, words->front()), &root});
      inv.command = child;
    }
  }

  const auto flags = flagsOf(*inv.command, inv);
  // Values are stored as the scan goes, so flags before a failing one have already been written
  // when the error returns.
  auto words = FlagScanner(flags, true).scan(args);
  if (!words) return std::unexpected(CommandLineError{words.error().message, inv.command, true});
  inv.args = std::move(*words);
  if (inv.command != &root) inv.args.erase(inv.args.begin());
  return inv;
}

}  // namespace kestrune
