// Feeds arbitrary bytes to the state-file reader. Beyond not crashing: a state read without error
// has nanoseconds in range and survives a save and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kestrune::StateRead read = kestrune::decodeState(bytes);
  if (read.error) return 0;
  const auto& t = read.state.LastTimestamp;
  if (t.nanos < 0 || t.nanos > 999'999'999) std::abort();
  auto again = kestrune::encodeState(read.state);
  if (!again) return 0;  // an offset the format cannot hold
  kestrune::StateRead second = kestrune::decodeState(*again);
  if (second.error || !(second.state == read.state)) std::abort();
  return 0;
}
