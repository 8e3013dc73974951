/*
 * Turns INI text into one flat table of text values, each stamped with the line it came from.
 * parseIniConfig walks the lines, keeps the current section as state and joins it to each key,
 * while iniValue strips the value. The first malformed line ends the parse with an error, so a
 * partial table is never returned.
 */
#include <string>

#include "config/formats/formats.hpp"
#include "config/formats/text_lines.hpp"

namespace kestrune {
namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";

Error lineError(int line, std::string_view what) {
  return Error{"line " + std::to_string(line) + ": " + std::string(what), {}};
}

// A value as written, less a " ;" or " #" comment after it and one pair of enclosing quotes.
std::string_view iniValue(std::string_view v) {
  // Starts at 1 because the marker needs a blank before it: `a;b` stays whole, `a ;b` becomes `a`.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == ';' || v[i] == '#') && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      v = trimBlanks(v.substr(0, i));
      break;
    }
  }
  // The size test keeps a lone quote as text and guards v[0] on an empty value.
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
    v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

// Keys become "section.key"; keys before any section belong to DEFAULT ("DEFAULT.key").
Result<Value> parseIniConfig(std::string_view bytes) {
  Value table = Value::ofTable();
  std::string section(kDefaultSection);
  TextLines lines(bytes);
  std::string_view raw;
  while (lines.next(raw)) {
    const auto line = trimBlanks(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos)
        return std::unexpected(lineError(lines.number(), "section header not closed"));
      const auto name = trimBlanks(line.substr(1, close - 1));
      if (name.empty()) return std::unexpected(lineError(lines.number(), "empty section name"));
      section.assign(name);
      continue;
    }
    // The first separator of either kind splits, so in `a = b:c` the colon stays in the value.
    const auto sep = line.find_first_of("=:");
    if (sep == std::string_view::npos)
      return std::unexpected(lineError(lines.number(), "expected key = value"));
    const auto key = trimBlanks(line.substr(0, sep));
    if (key.empty()) return std::unexpected(lineError(lines.number(), "empty key"));
    const auto value = iniValue(trimBlanks(line.substr(sep + 1)));
    table.table.emplace_back(section + "." + std::string(key),
                             Value::ofText(std::string(value)).atLine(lines.number()));
  }
  return table;
}

}  // namespace kestrune
