#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.hpp"
#include "util/error.hpp"

namespace kestrune {

// A duration setting together with how it was written: "90s" carries a unit, "30" does not.
struct DurationSetting {
  std::chrono::nanoseconds value{0};
  bool has_unit = false;
};

// Where a key's value came from, for the start-up diagnostics.
struct Origin {
  enum class Source { None, Flag, Environment, File, Default, FlagDefault };
  Source source = Source::None;
  std::string variable;  // the environment variable, when from the environment
  std::string key_file;  // the file a secret was read from, when "<key>_file" gave it
};

// The configuration store. Keys ignore letter case. Sources, highest first: a bound flag given on
// the command line, the environment (the key in upper case, "API.KEY", or, for names a service
// manager accepts, KESTRUNE_ and the key in upper case with dots as underscores,
// "KESTRUNE_API_KEY"; the dotted name first; empty values ignored), the configuration file, the
// defaults, a bound flag's default. Every read consults them anew.
//
// A secret key (see known_keys) may also be given in any source as "<key>_file", a path whose
// content without trailing line ends is the value; the key itself wins within the same source.
class Store {
 public:
  // Set-up.
  void bindFlag(std::string_view key, bool changed, Value value);
  void setDefault(std::string_view key, Value value);
  void setFile(const Value& root);  // a table; nested tables reach dotted keys
  void enableEnvironment(bool on = true) { env_enabled_ = on; }
  void reset();  // forgets every source

  // Reads every key file that some source names, so that a missing one stops the start rather
  // than leaving a secret empty. "Cannot read api.key_file /path: no such file or directory".
  Result<void> loadKeyFiles() const;

  // The value of the source that wins, if any holds the key.
  std::optional<Value> get(std::string_view key) const;
  // The source that wins for the key.
  Origin origin(std::string_view key) const;
  // The keys of the configuration file, lower case, nested tables joined with dots.
  std::vector<std::string> fileKeys() const;

  // Typed reads.
  std::string getString(std::string_view key) const;
  std::int64_t getInt(std::string_view key) const;
  bool getBool(std::string_view key) const;
  std::vector<std::string> getStringList(std::string_view key) const;
  // As a request's list member needs it: nullopt when no source holds the key or it holds a list
  // without items; a text without items (blank) is an empty list.
  std::optional<std::vector<std::string>> getOptionalStringList(std::string_view key) const;
  std::chrono::nanoseconds getDuration(std::string_view key) const;
  DurationSetting getDurationSetting(std::string_view key) const;

 private:
  // The winning source's value; environment values and key file contents land in scratch.
  const Value* lookup(std::string_view key, Value& scratch, Origin* origin = nullptr) const;
  const Value* environment(std::string_view key, Value& scratch, Origin* origin) const;
  Result<std::string> keyFileContent(const std::string& path) const;

  struct Flag {
    bool changed = false;
    Value value;
  };
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, Value, std::less<>> defaults_;
  std::map<std::string, Value, std::less<>> file_;
  bool env_enabled_ = false;
  std::map<std::string, std::string, std::less<>> mutable key_files_;  // path -> content
};

// KESTRUNE_ and the key in upper case with dots as underscores: "KESTRUNE_SYSLOG_SERVER".
std::string prefixedEnvironmentName(std::string_view key);

// The process-wide store.
Store& config();

// The conversions of the typed reads, usable on any value.
std::string valueToString(const Value& v);
std::int64_t valueToInt(const Value& v);
bool valueToBool(const Value& v);
std::vector<std::string> valueToStringList(const Value& v);
DurationSetting valueToDuration(const Value& v);

}  // namespace kestrune
