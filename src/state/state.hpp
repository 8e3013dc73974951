#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/tokens.hpp"
#include "util/error.hpp"
#include "util/time_value.hpp"

namespace kestrune {

// What survives a restart: the polling position and the tokens of the last sign-in.
struct StateStruct {
  TimeValue LastTimestamp;  // zero time when nothing is stored
  struct Tokens Tokens;
  friend bool operator==(const StateStruct&, const StateStruct&) = default;
};

// A read state: on error, the fields decoded before the failure and empty ones elsewhere.
// An empty file gives the error "EOF" (kind "eof").
struct StateRead {
  StateStruct state;
  std::optional<Error> error;
};

// The state file at config().getString("statefile").
StateRead ReadState();
Result<void> SaveState(const StateStruct& state);

// The same for an explicit path.
StateRead ReadState(const std::filesystem::path& path);
Result<void> SaveState(const StateStruct& state, const std::filesystem::path& path);

// The stream alone: four messages (definitions of the record, the time and the tokens, then the
// value), and its reader, which matches fields by name and ignores bytes after the first value.
Result<std::string> encodeState(const StateStruct& state);
StateRead decodeState(std::string_view bytes);

}  // namespace kestrune
