#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag.hpp"

namespace kestrune {

// A node of the command tree. The built-in help command, and the --help and --version flags,
// are not stored here: the command-line runner adds them for the command being run.
class Command {
 public:
  using Action = std::function<void(const std::vector<std::string>& args)>;

  Command(std::string use, std::string short_description, Action action = {},
          std::string version = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The first word of the use line: the name shown in help and error texts.
  std::string_view name() const;
  const std::string& use() const { return use_; }
  const std::string& shortDescription() const { return short_description_; }

  const Action& action() const { return action_; }
  // Text printed by --version; empty when the command has no --version flag.
  const std::string& version() const { return version_; }

  // Persistent flags are accepted by this command and every command below it.
  void addPersistentFlag(Flag flag) { persistent_flags_.push_back(std::move(flag)); }
  const std::vector<Flag>& persistentFlags() const { return persistent_flags_; }
  // Persistent flags of the commands above this one.
  std::vector<Flag> inheritedFlags() const;

  // Adds a child once; adding the same child again does nothing.
  void addCommand(Command& child);
  const std::vector<Command*>& children() const { return children_; }
  Command* parent() const { return parent_; }
  Command* findChild(std::string_view name) const;

  // Runs once after the command line is parsed and before an action (set on the root).
  void setInitialiser(std::function<void()> init) { initialiser_ = std::move(init); }
  const std::function<void()>& initialiser() const { return initialiser_; }

 private:
  std::string use_;
  std::string short_description_;
  Action action_;
  std::string version_;
  std::vector<Flag> persistent_flags_;
  std::vector<Command*> children_;
  Command* parent_ = nullptr;
  std::function<void()> initialiser_;
};

}  // namespace kestrune
