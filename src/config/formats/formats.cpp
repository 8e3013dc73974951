/*
 * Ties file extensions to configuration formats and hands the bytes to the reader of the chosen
 * format. The table kFormats feeds both the extension list used by the file search and the lookup
 * in formatForExtension, so the two cannot disagree.
 */
#include "config/formats/formats.hpp"

#include <array>

namespace kestrune {
namespace {

struct ExtensionFormat {
  std::string_view extension;
  ConfigFormat format;
};

// The order is the search order within a directory: json is tried before yaml. Keep the size equal
// to the number of rows, because a spare row would have an empty extension and match a file
// without one.
constexpr std::array<ExtensionFormat, 11> kFormats{{
    {"json", ConfigFormat::Json},
    {"toml", ConfigFormat::Toml},
    {"yaml", ConfigFormat::Yaml},
    {"yml", ConfigFormat::Yaml},
    {"properties", ConfigFormat::Properties},
    {"props", ConfigFormat::Properties},
    {"prop", ConfigFormat::Properties},
    {"hcl", ConfigFormat::Hcl},
    {"dotenv", ConfigFormat::Dotenv},
    {"env", ConfigFormat::Dotenv},
    {"ini", ConfigFormat::Ini},
}};

constexpr std::array<std::string_view, kFormats.size()> kExtensions = [] {
  std::array<std::string_view, kFormats.size()> out{};
  for (std::size_t i = 0; i < kFormats.size(); ++i) out[i] = kFormats[i].extension;
  return out;
}();

}  // namespace

std::span<const std::string_view> supportedConfigExtensions() { return kExtensions; }

std::optional<ConfigFormat> formatForExtension(std::string_view extension) {
  for (const auto& f : kFormats)
    if (f.extension == extension) return f.format;
  return std::nullopt;
}

Result<Value> parseConfig(ConfigFormat format, std::string_view bytes) {
  switch (format) {
    case ConfigFormat::Json: return parseJsonConfig(bytes);
    case ConfigFormat::Toml: return parseTomlConfig(bytes);
    case ConfigFormat::Yaml: return parseYamlConfig(bytes);
    case ConfigFormat::Properties: return parsePropertiesConfig(bytes);
    case ConfigFormat::Hcl: return parseHclConfig(bytes);
    case ConfigFormat::Dotenv: return parseDotenvConfig(bytes);
    case ConfigFormat::Ini: return parseIniConfig(bytes);
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return fail("unknown configuration format");
}

}  // namespace kestrune
