#pragma once
#include <optional>
#include <span>
#include <string_view>

#include "config/value.hpp"
#include "util/error.hpp"

namespace kestrune {

// Configuration file readers. Each takes the file's bytes and gives a table whose nested tables
// reach dotted keys, or an error carrying the parser's message. Any bytes in, never a throw out.
Result<Value> parseJsonConfig(std::string_view bytes);
Result<Value> parseTomlConfig(std::string_view bytes);
Result<Value> parseYamlConfig(std::string_view bytes);        // values marked ValueOrigin::Yaml
Result<Value> parsePropertiesConfig(std::string_view bytes);  // keys written whole: a.b=c
Result<Value> parseHclConfig(std::string_view bytes);         // values marked ValueOrigin::Hcl
Result<Value> parseDotenvConfig(std::string_view bytes);      // NAME=value lines
Result<Value> parseIniConfig(std::string_view bytes);  // [section] key -> "section.key"

enum class ConfigFormat { Json, Toml, Yaml, Properties, Hcl, Dotenv, Ini };

// Every extension a configuration file may have, in the order the search tries them.
std::span<const std::string_view> supportedConfigExtensions();
// The format an extension names (case as written: "JSON" names none).
std::optional<ConfigFormat> formatForExtension(std::string_view extension);
Result<Value> parseConfig(ConfigFormat format, std::string_view bytes);

}  // namespace kestrune
