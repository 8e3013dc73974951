// Feeds arbitrary bytes to the state-file reader. Beyond not crashing: a state read without error
// has nanoseconds in range and survives a save and a second read unchanged. The zero time is the
// one exception: like every zero value it is left out of the file, so it reads back as the zero
// time in UTC whatever zone it was stored with (the same instant).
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
  kestrune::StateStruct expected = read.state;
  if (expected.LastTimestamp.isZero()) expected.LastTimestamp = kestrune::TimeValue{};
  if (second.error || !(second.state == expected)) std::abort();
  return 0;
}
