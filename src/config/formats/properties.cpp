/*
 * Parses properties text into a flat table of text values. read() takes one logical line per
 * round: it skips blanks, empty lines and comments, then calls readText for the key and again for
 * the value, stepping over the separator in between. The helpers share the cursor pos_ and the
 * counter line_ and move them in place, so the order of the calls decides how each character is
 * read.
 */
#include <string>

#include "config/formats/formats.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Reads one logical line (continuations joined) into key and value, resolving escapes.
class PropertiesReader {
 public:
  explicit PropertiesReader(std::string_view in) : in_(in) {}

  Result<Value> read() {
    Value table = Value::ofTable();
    while (pos_ < in_.size()) {
      skipBlanks();
      if (pos_ >= in_.size()) break;
      const char c = in_[pos_];
      if (isLineEnd(c)) {
        endLine();
        continue;
      }
      if (c == '#' || c == '!') {
        while (pos_ < in_.size() && !isLineEnd(in_[pos_])) ++pos_;
        continue;
      }
      std::string key, value;
      // Taken before any text is read, because a continuation moves line_ on; the entry keeps the
      // line its key starts on.
      const int first_line = line_;
      if (auto r = readText(key, true); !r) return std::unexpected(r.error());
      skipBlanks();
      // At most one separator is consumed. Blanks alone also divide, so `a b` gives `b` for `a`,
      // and `a==b` gives `=b`.
      if (pos_ < in_.size() && (in_[pos_] == '=' || in_[pos_] == ':')) {
        ++pos_;
        skipBlanks();
      }
      // Needed even when nothing follows the key, since this call also consumes the line end. Such
      // a key gets an empty text.
      if (auto r = readText(value, false); !r) return std::unexpected(r.error());
      if (!key.empty())
        table.table.emplace_back(std::move(key),
                                 Value::ofText(std::move(value)).atLine(first_line));
    }
    return table;
  }

 private:
  void skipBlanks() {
    while (pos_ < in_.size() && isBlank(in_[pos_])) ++pos_;
  }
  void endLine() {
    // Expects pos_ to stand on a line end. "\r\n" is passed as one, so line_ rises once.
    if (in_[pos_] == '\r' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  // A key ends at an unescaped separator or blank; a value at the end of the logical line.
  Result<void> readText(std::string& out, bool is_key) {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (isLineEnd(c)) {
        // A key leaves the line end for the value read that follows, which then comes back empty.
        // If it were consumed here, the next line would become the value.
        if (!is_key) endLine();
        return {};
      }
      // Escaped separators do not reach this test, as the backslash branch takes both characters:
      // `a\:b=1` has the key `a:b`.
      if (is_key && (c == '=' || c == ':' || isBlank(c))) return {};
      ++pos_;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= in_.size()) return {};  // a lone backslash at the end is dropped
      const char e = in_[pos_++];
      switch (e) {
        case 't':
          out.push_back('\t');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          char32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            const int d = pos_ < in_.size() ? hexDigit(in_[pos_]) : -1;
            if (d < 0) return fail("line " + std::to_string(line_) + ": invalid \\u escape");
            cp = cp * 16 + static_cast<char32_t>(d);
            ++pos_;
          }
          appendUtf8(out, cp);
          break;
        }
        case '\r':
        case '\n':
          // Continuation: the next line's leading blanks are skipped.
          --pos_;
          // With pos_ back on the line end, endLine() can join "\r\n" and count the line.
          endLine();
          skipBlanks();
          break;
        default:
          out.push_back(e);
          break;
      }
    }
    return {};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<Value> parsePropertiesConfig(std::string_view bytes) {
  return PropertiesReader(bytes).read();
}

}  // namespace kestrune
