// Feeds arbitrary bytes to each configuration file reader; the first byte picks the format. Any
// bytes in, a table or an error out: never a crash, a hang or a throw.
#include <cstdint>
#include <string_view>

#include "config/formats/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using kestrune::ConfigFormat;
  constexpr ConfigFormat kFormats[] = {
      ConfigFormat::Json, ConfigFormat::Toml,   ConfigFormat::Yaml, ConfigFormat::Properties,
      ConfigFormat::Hcl,  ConfigFormat::Dotenv, ConfigFormat::Ini};
  const auto format = kFormats[data[0] % std::size(kFormats)];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)kestrune::parseConfig(format, bytes);
  return 0;
}
