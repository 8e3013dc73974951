/*
 * Renders a log record as one coloured console line: level, seconds in brackets, message padded to
 * a column, then key=value pairs sorted by key. The level picks one colour, used for both the
 * level text and the keys.
 */
#include <vector>

#include "log/line_format.hpp"
#include "log/value_text.hpp"
#include "util/append_int.hpp"

namespace kestrune {
namespace {

constexpr std::size_t kMessageWidth = 44;  // in code points

std::string_view colorCode(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return "31";
    case Level::Warning:
      return "33";
    case Level::Debug:
    case Level::Trace:
      return "37";
    default:
      return "36";
  }
}

// The closing reset keeps the colour from running into the text that follows.
void appendColored(std::string& out, std::string_view color, std::string_view text) {
  out.append("\x1b[");
  out.append(color);
  out.push_back('m');
  out.append(text);
  out.append("\x1b[0m");
}

// Whole seconds, at least four digits.
void appendSeconds(std::string& out, std::int64_t seconds) {
  const std::size_t start = out.size();
  appendInt(out, seconds);
  const std::size_t digits = out.size() - start;
  // Pads in place at the number's start, so 7 becomes 0007 and 12345 stays whole.
  if (digits < 4) out.insert(start, 4 - digits, '0');
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte é counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void formatConsole(const Record& record, std::string& out) {
  thread_local std::vector<LineField> fields;
  // The vector outlives the call to reuse its capacity, so the previous record's fields must go
  // first.
  fields.clear();
  collectLineFields(record.fields, fields);
  sortByKey(fields);

  const std::string_view color = colorCode(record.level);
  appendColored(out, color, levelConsoleText(record.level));
  out.push_back('[');
  appendSeconds(out, std::chrono::duration_cast<std::chrono::seconds>(record.monotonic).count());
  out.append("] ");
  std::string_view message = record.message;
  if (message.ends_with('\n')) message.remove_suffix(1);
  out.append(message);
  const std::size_t width = codePoints(message);
  // A longer message is kept whole and just pushes its fields right.
  if (width < kMessageWidth) out.append(kMessageWidth - width, ' ');
  out.push_back(' ');
  for (const LineField& f : fields) {
    out.push_back(' ');
    appendColored(out, color, f.key);
    out.push_back('=');
    appendQuotedValue(out, *f.value, false);
  }
  out.push_back('\n');
}

}  // namespace kestrune
