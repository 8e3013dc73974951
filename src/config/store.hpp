#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.hpp"

namespace kestrune {

// A duration setting together with how it was written: "90s" carries a unit, "30" does not.
struct DurationSetting {
  std::chrono::nanoseconds value{0};
  bool has_unit = false;
};

// The configuration store. Keys ignore letter case. Sources, highest first: a bound flag given on
// the command line, the environment variable named by the key in upper case (when not empty),
// the configuration file, the defaults, a bound flag's default. Every read consults them anew.
class Store {
 public:
  // Set-up.
  void bindFlag(std::string_view key, bool changed, Value value);
  void setDefault(std::string_view key, Value value);
  void setFile(const Value& root);  // a table; nested tables reach dotted keys
  void enableEnvironment(bool on = true) { env_enabled_ = on; }
  void reset();  // forgets every source

  // The value of the source that wins, if any holds the key.
  std::optional<Value> get(std::string_view key) const;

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
  // The winning source's value; env values land in scratch.
  const Value* lookup(std::string_view key, Value& scratch) const;

  struct Flag {
    bool changed = false;
    Value value;
  };
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, Value, std::less<>> defaults_;
  std::map<std::string, Value, std::less<>> file_;
  bool env_enabled_ = false;
};

// The process-wide store.
Store& config();

// The conversions of the typed reads, usable on any value.
std::string valueToString(const Value& v);
std::int64_t valueToInt(const Value& v);
bool valueToBool(const Value& v);
std::vector<std::string> valueToStringList(const Value& v);
DurationSetting valueToDuration(const Value& v);

}  // namespace kestrune
