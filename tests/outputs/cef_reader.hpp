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
// extension is key=value pairs separated by spaces; a key is a word of letters and digits, and a
// value runs to the space before the next key (an unescaped "="), so it may hold spaces and
// pipes; in it "\=" is "=", "\\" a backslash, "\n" a line feed and "\r" a carriage return. The
// rules define no other escape: a backslash before any other character is read as itself,
// backslash and character both kept ("\=" in the header stays "\=", "\|" in the extension
// stays "\|"). A key given twice, or an "=" with no key before it, makes the line unreadable.
struct CefLine {
  std::vector<std::string> header;  // the seven fields after "CEF:", the version first
  std::map<std::string, std::string> extension;
};

namespace cef_detail {

inline bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The escapes of one part of the line: what the character after a backslash stands for, or 0
// when the pair is no escape there.
inline char headerEscape(char c) { return c == '|' || c == '\\' ? c : 0; }
inline char extensionEscape(char c) {
  switch (c) {
    case '=':
    case '\\':
      return c;
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    default:
      return 0;
  }
}

}  // namespace cef_detail

inline std::optional<CefLine> readCef(std::string_view line) {
  using namespace cef_detail;
  if (!line.starts_with("CEF:")) return std::nullopt;
  line.remove_prefix(4);
  CefLine out;
  std::string field;
  std::size_t i = 0;
  while (out.header.size() < 7) {
    if (i >= line.size()) return std::nullopt;  // fewer than seven pipes
    const char c = line[i++];
    if (c == '\\' && i < line.size() && headerEscape(line[i])) {
      field.push_back(headerEscape(line[i++]));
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
    if (ext[j] == '\\' && j + 1 < ext.size() && extensionEscape(ext[j + 1])) {
      ++j;
      continue;
    }
    if (ext[j] != '=') continue;
    std::size_t start = j;
    while (start > 0 && isKeyChar(ext[start - 1])) --start;
    if (start == j) return std::nullopt;                          // "=" with no key before it
    if (start > 0 && ext[start - 1] != ' ') return std::nullopt;  // "a|b=": no key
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
      if (ext[j] == '\\' && j + 1 < value_end && extensionEscape(ext[j + 1])) {
        value.push_back(extensionEscape(ext[++j]));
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
