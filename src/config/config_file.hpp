#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "config/value.hpp"
#include "util/error.hpp"

namespace kestrune {

// Which configuration file to read: an explicit path, or a base name looked for in directories.
struct ConfigFileChoice {
  std::string explicit_path;      // from --config; wins when not empty
  std::string name = "kestrune";  // searched as name.<extension>
  std::vector<std::string> dirs;  // absolute, cleaned, each once
};

// The search directories: HOME, then the working directory, each made absolute and cleaned,
// a directory listed twice kept once. HOME unset or empty counts as the working directory.
std::vector<std::string> configSearchDirs(const char* home, std::string_view cwd);

// The text after the last dot of the path's final element; empty when there is none.
std::string_view configExtension(std::string_view path);

// The first "<dir>/<name>.<ext>" that exists and is not a directory, dirs in order, extensions
// in the supported order.
Result<std::string> locateConfigFile(const ConfigFileChoice& choice);

// Locates, checks the extension of, reads and parses the file. The error texts are what the
// operator sees: "Config File \"kestrune\" Not Found in \"[/a /b]\"", "Unsupported Config Type
// \"conf\"", "open <path>: <reason>", "While parsing config: <parser message>".
Result<Value> readConfigFile(const ConfigFileChoice& choice);

// Text in double quotes with backslash escapes for the quote, the backslash and control bytes.
std::string quoteText(std::string_view text);

}  // namespace kestrune
