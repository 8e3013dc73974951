/*
 * Links commands into a tree through plain pointers that own nothing, so a command must outlive
 * the tree that refers to it.
 */
#include "cli/command.hpp"

#include <algorithm>

namespace kestrune {

Command::Command(std::string use, std::string short_description, Action action, std::string version)
    : use_(std::move(use)),
      short_description_(std::move(short_description)),
      action_(std::move(action)),
      version_(std::move(version)) {}

std::string_view Command::name() const {
  std::string_view use = use_;
  // Without a space, find returns npos and substr keeps the whole line.
  return use.substr(0, use.find(' '));
}

// The nearest parent's flags come first and the root's last.
std::vector<Flag> Command::inheritedFlags() const {
  std::vector<Flag> flags;
  for (const Command* c = parent_; c; c = c->parent_)
    flags.insert(flags.end(), c->persistent_flags_.begin(), c->persistent_flags_.end());
  return flags;
}

void Command::addCommand(Command& child) {
  if (std::ranges::find(children_, &child) != children_.end()) return;
  child.parent_ = this;
  children_.push_back(&child);
}

Command* Command::findChild(std::string_view name) const {
  for (Command* c : children_)
    if (c->name() == name) return c;
  return nullptr;
}

}  // namespace kestrune
