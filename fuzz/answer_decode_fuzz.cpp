// Feeds arbitrary bytes to the three answer decoders. Beyond not crashing: whatever decodes holds
// only valid UTF-8 text, since invalid input is replaced rather than passed on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/json_decode.hpp"
#include "util/utf8.hpp"

namespace {

void requireUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = kestrune::utf8SequenceLength(s, i);
    if (len == 0) std::abort();
    i += len;
  }
}

void requireUtf8(const kestrune::Event& e) {
  for (std::string_view s : {e.Id, e.Detail, e.Summary, e.Timestamp, e.ClientMAC, e.BSSID,
                             e.CellTowerRAT, e.BTTagLocation}) {
    requireUtf8(s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto r = kestrune::decodeEventResult(body)) {
    requireUtf8(r->Status);
    for (const auto& e : r->Data.Events) requireUtf8(e);
  }
  if (auto r = kestrune::decodeLoginResult(body)) {
    requireUtf8(r->Data.AccessToken);
    requireUtf8(r->Data.RefreshToken);
  }
  if (auto r = kestrune::decodeAPIError(body)) requireUtf8(r->Message);
  return 0;
}
