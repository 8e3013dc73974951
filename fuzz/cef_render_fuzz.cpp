// Renders arbitrary events: the bytes are an events answer, every event it decodes becomes a CEF
// line and a field map. Beyond not crashing: a CEF line is one line (no line feed or carriage
// return can split it on the wire), and every field map holds 45 or 47 keys.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/json_decode.hpp"
#include "render/cef.hpp"
#include "render/field_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = kestrune::decodeEventResult(body);
  if (!answer) return 0;
  std::string line;
  kestrune::Fields fields;
  for (const auto& event : answer->Data.Events) {
    line.clear();
    if (kestrune::appendCEF(line, event)) {
      if (line.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    kestrune::buildField(event, "https://console.example/events/view/" + event.Id, fields);
    if (fields.size() != 45 && fields.size() != 47) std::abort();
  }
  return 0;
}
