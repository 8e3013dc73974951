#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// One CEF line read by the published CEF rules, as a SIEM's parser reads it:
//   CEF:Version|Device Vendor|Device Product|Device Version|Signature ID|Name|Severity|Extension
// In the header "\|" is a pipe and "\\" a backslash, and an unescaped pipe ends a field. The
// extension is key=value pairs separated by spaces; a value runs to the space before the next
// key (an unescaped "="), so it may hold spaces; in it "\=" is "=", "\\" a backslash, and "\n"
// and "\r" a line feed and a carriage return. The rules require no other escape; this reader,
// like many, reads a backslash before any other character as that character ("\=" in the
// header, "\|" in the extension).
struct CefLine {
  std::vector<std::string> header;  // the seven fields after "CEF:", the version first
  std::map<std::string, std::string> extension;
};

inline std::optional<CefLine> readCef(std::string_view line) {
  if (!line.starts_with("CEF:")) return std::nullopt;
  line.remove_prefix(4);
  CefLine out;
  std::string field;
  std::size_t i = 0;
  while (out.header.size() < 7) {
    if (i >= line.size()) return std::nullopt;  // fewer than seven pipes
    const char c = line[i++];
    if (c == '\\' && i < line.size()) {
      field.push_back(line[i++]);
    } else if (c == '|') {
      out.header.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  const std::string_view ext = line.substr(i);

  // Where each key starts: the word before every unescaped "=".
  struct Key {
    std::size_t start, equals;
  };
  std::vector<Key> keys;
  for (std::size_t j = 0; j < ext.size(); ++j) {
    if (ext[j] == '\\') {
      ++j;
      continue;
    }
    if (ext[j] != '=') continue;
    std::size_t start = j;
    while (start > 0 && ext[start - 1] != ' ') --start;
    if (start == j) return std::nullopt;  // "=" with no key before it
    keys.push_back({start, j});
  }
  if (!ext.empty() && (keys.empty() || keys[0].start != 0)) return std::nullopt;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::size_t value_start = keys[k].equals + 1;
    // The value ends at the space before the next key, or at the end of the line.
    const std::size_t value_end = k + 1 < keys.size() ? keys[k + 1].start - 1 : ext.size();
    if (value_end < value_start) return std::nullopt;
    std::string value;
    for (std::size_t j = value_start; j < value_end; ++j) {
      if (ext[j] == '\\' && j + 1 < value_end) {
        const char e = ext[++j];
        value.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e);
      } else {
        value.push_back(ext[j]);
      }
    }
    const std::string key(ext.substr(keys[k].start, keys[k].equals - keys[k].start));
    if (!out.extension.emplace(key, std::move(value)).second) return std::nullopt;
  }
  return out;
}

}  // namespace kestrune::testing
