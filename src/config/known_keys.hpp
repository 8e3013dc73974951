#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/value.hpp"
#include "config/value_rule.hpp"

namespace kestrune {

class Store;

// One configuration key the program reads. A secret's value never appears in a log, and it may
// also be given as "<key>_file": the path of a file that holds it. A Null default means none: the
// key is unset unless a source (or the flag bound to it) gives it.
struct KnownKey {
  std::string_view name;
  Value fallback;
  bool secret = false;
  std::string_view help;
  bool map = false;  // a table of names the program does not list: "<key>.<any name>" is known
  ValueRule rule{};  // what the value must read as; checked at start
};

// Every key, in the order the diagnostics list them. Adding a setting means adding its row here;
// the manual page and the example configuration are checked against this table.
std::span<const KnownKey> knownKeys();

// The row of a key (lower case), or nullptr.
const KnownKey* findKnownKey(std::string_view key);

// True for a row's name, for "<secret>_file" and for "<map>.<name>".
bool isKnownKey(std::string_view key);

// The known key closest to a misspelt one, when it is close enough to be the likely intent.
std::optional<std::string> nearestKnownKey(std::string_view key);
// The same among any names: the closest within a third of the name's length (one to three edits).
std::optional<std::string> nearestName(std::string_view name,
                                       std::span<const std::string> candidates);

// "api.key" -> "api.key_file".
std::string keyFileKey(std::string_view secret);

// Gives the store the table's defaults.
void setKnownDefaults(Store& store);

}  // namespace kestrune
