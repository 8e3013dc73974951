/*
 * Reads NAME=value lines into one flat table of text values, each tagged with the line it came
 * from. parseDotenvConfig trims a line, skips blanks and comments, splits off the name and leaves
 * quoting and trailing comments to readValue. The first malformed line ends the parse with an
 * error that gives its number.
 */
#include <string>

#include "config/formats/formats.hpp"
#include "config/formats/text_lines.hpp"

namespace kestrune {
namespace {

Error lineError(int line, std::string_view what) {
  return Error{"line " + std::to_string(line) + ": " + std::string(what), {}};
}

// A value after "=": 'single quoted' is literal, "double quoted" resolves \n \r \t \" \\, and a
// bare value ends at a " #" comment. Nothing but a comment may follow a closing quote.
Result<std::string> readValue(std::string_view v, int line) {
  if (v.empty() || (v[0] != '"' && v[0] != '\'')) {
    // Starts at 1 because a # needs a blank before it to open a comment: "a #b" gives "a", while
    // "a#b" and "#fff" stay whole.
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
        v = trimBlanks(v.substr(0, i));
        break;
      }
    }
    return std::string(v);
  }
  const char quote = v[0];
  std::string out;
  std::size_t i = 1;
  for (; i < v.size() && v[i] != quote; ++i) {
    // Taking the escaped character here keeps \" from ending the value. In single quotes a
    // backslash is ordinary text.
    if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) {
      const char e = v[++i];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          out.push_back(e);
          break;  // \" \\ and any other: the character itself
      }
      continue;
    }
    out.push_back(v[i]);
  }
  // The loop stops either on the closing quote or past the end, and the latter means no quote was
  // found.
  if (i >= v.size()) return std::unexpected(lineError(line, "quoted value not terminated"));
  const auto tail = trimBlanks(v.substr(i + 1));
  if (!tail.empty() && tail[0] != '#')
    return std::unexpected(lineError(line, "unexpected text after the quoted value"));
  return out;
}

}  // namespace

Result<Value> parseDotenvConfig(std::string_view bytes) {
  Value table = Value::ofTable();
  TextLines lines(bytes);
  std::string_view raw;
  while (lines.next(raw)) {
    auto line = trimBlanks(raw);
    if (line.empty() || line[0] == '#') continue;
    // The blank is part of the prefix, so a variable named "exported" keeps its full name. Both
    // prefixes are seven characters long.
    if (line.starts_with("export ") || line.starts_with("export\t"))
      line = trimBlanks(line.substr(7));
    // The first = splits the line, so "A=b=c" gives A the value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(lineError(lines.number(), "expected NAME=value"));
    const auto name = trimBlanks(line.substr(0, eq));
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
      return std::unexpected(lineError(lines.number(), "invalid variable name"));
    auto value = readValue(trimBlanks(line.substr(eq + 1)), lines.number());
    if (!value) return std::unexpected(value.error());
    // Appended without a lookup, so a repeated name leaves several entries in file order.
    table.table.emplace_back(std::string(name),
                             Value::ofText(std::move(*value)).atLine(lines.number()));
  }
  return table;
}

}  // namespace kestrune
