// The state file operations at the configured path, apart from the codec so that the codec builds
// without the configuration store.
#include "config/store.hpp"
#include "state/state.hpp"

namespace kestrune {

StateRead ReadState() { return ReadState(std::filesystem::path(config().getString("statefile"))); }

Result<void> SaveState(const StateStruct& state) {
  return SaveState(state, std::filesystem::path(config().getString("statefile")));
}

}  // namespace kestrune
