/*
 * Reads HCL text into a tree of Value tables by recursive descent, with one cursor, pos_, shared
 * by the methods. readBody loops over items, readItem reads a key with its labels and value, and
 * readValue picks a reader by the first character, coming back to readBody through readObject for
 * nested tables. The parsing methods return false once failAt has stored an error, and callers
 * pass that straight up to read(), which turns it into a Result. Origins are marked in one pass
 * over the finished tree.
 */
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/formats/formats.hpp"
#include "config/number_text.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

// Bounds the recursion through objects and lists, so deeply nested input gives an error instead of
// exhausting the stack.
constexpr int kMaxDepth = 200;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up are accepted so that UTF-8 names work without decoding. The cast matters
// where char is signed and such bytes would be negative.
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// The dot belongs to a name, so a.b = 1 yields the single key "a.b", not a nested table.
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c) || c == '-' || c == '.'; }

// A recursive-descent reader of HCL: `key = value` assignments, blocks `name ["label"...] { }`,
// strings, heredocs, numbers, booleans, lists and objects, with #, // and /* */ comments.
class HclReader {
 public:
  explicit HclReader(std::string_view in) : in_(in) {}

  Result<Value> read() {
    Value root = Value::ofTable();
    if (!readBody(root, false, 0)) return fail(error_);
    markOrigin(root);
    return root;
  }

 private:
  // Keeps the first error only and returns false, so callers can write return failAt(...). The
  // position is worked out from pos_ by rescanning the input, so the cursor must stand at the
  // fault when this is called. Columns count bytes.
  bool failAt(std::string what) {
    if (error_.empty()) {
      std::size_t line = 1, column = 1;
      for (std::size_t i = 0; i < pos_ && i < in_.size(); ++i) {
        if (in_[i] == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
      }
      error_ = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
               std::move(what);
    }
    return false;
  }

  bool atEnd() const { return pos_ >= in_.size(); }
  // Gives a NUL at the end, so callers can compare the next character without a bounds check.
  char peek() const { return atEnd() ? '\0' : in_[pos_]; }

  // Skips white space and comments; false on an unterminated block comment.
  bool skipSpace() {
    while (!atEnd()) {
      const char c = in_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '/')) {
        while (!atEnd() && in_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '*') {
        const auto end = in_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return failAt("comment not terminated");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Items until '}' (nested) or the end of input (top level).
  bool readBody(Value& table, bool nested, int depth) {
    while (true) {
      if (!skipSpace()) return false;
      // The end of input is a normal finish for the top level but an error inside braces.
      if (atEnd()) return nested ? failAt("expected '}'") : true;
      if (peek() == '}') {
        if (!nested) return failAt("unexpected '}'");
        ++pos_;
        return true;
      }
      if (!readItem(table, depth)) return false;
      if (!skipSpace()) return false;
      // The comma is optional, which lets this loop serve both block bodies and comma-separated
      // objects.
      if (peek() == ',') ++pos_;
    }
  }

  bool readKey(std::string& key) {
    if (peek() == '"') return readString(key);
    if (!isIdentStart(peek())) return failAt("expected a key");
    const std::size_t start = pos_;
    while (!atEnd() && isIdentChar(in_[pos_])) ++pos_;
    key.assign(in_.substr(start, pos_ - start));
    return true;
  }

  bool readItem(Value& table, int depth) {
    std::string key;
    if (!readKey(key)) return false;
    // Labels of a block: name "a" "b" { } nests as name.a.b.
    std::vector<std::string> labels;
    // Collects labels until = or { shows what kind of item this is. At the end of input peek()
    // gives NUL, which is neither, so the loop stops with an error.
    while (true) {
      if (!skipSpace()) return false;
      if (peek() == '=' || peek() == '{') break;
      if (peek() != '"' && !isIdentStart(peek())) return failAt("expected '=' or '{'");
      std::string label;
      if (!readKey(label)) return false;
      labels.push_back(std::move(label));
    }
    Value value;
    if (peek() == '=') {
      if (!labels.empty()) return failAt("expected '{' after block labels");
      ++pos_;
      if (!skipSpace() || !readValue(value, depth + 1)) return false;
    } else if (!readObject(value, depth + 1)) {
      return false;
    }
    // Wraps from the last label outwards: for name "a" "b" { x = 1 } the body goes under b, that
    // table under a, and the result is stored under name.
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
      Value outer = Value::ofTable();
      outer.table.emplace_back(std::move(*it), std::move(value));
      value = std::move(outer);
    }
    // Repeated blocks of one name stay separate entries here; nothing is merged or replaced.
    table.table.emplace_back(std::move(key), std::move(value));
    return true;
  }

  static void markOrigin(Value& v) {
    v.origin = ValueOrigin::Hcl;
    for (auto& item : v.list) markOrigin(item);
    for (auto& [k, item] : v.table) markOrigin(item);
  }

  bool readObject(Value& out, int depth) {
    if (depth > kMaxDepth) return failAt("nesting too deep");
    // Callers have already seen the brace, so it is skipped without a check.
    ++pos_;  // '{'
    out = Value::ofTable();
    return readBody(out, true, depth);
  }

  bool readValue(Value& out, int depth) {
    if (depth > kMaxDepth) return failAt("nesting too deep");
    const char c = peek();
    if (c == '"') {
      std::string text;
      if (!readString(text)) return false;
      out = Value::ofText(std::move(text));
      return true;
    }
    if (c == '<') return readHeredoc(out);
    if (c == '{') return readObject(out, depth);
    if (c == '[') return readList(out, depth);
    if (isDigit(c) || c == '-' || c == '+' || c == '.') return readNumber(out);
    if (isIdentStart(c)) {
      const std::size_t start = pos_;
      while (!atEnd() && isIdentChar(in_[pos_])) ++pos_;
      const auto word = in_.substr(start, pos_ - start);
      if (word == "true" || word == "false") {
        out = Value::ofBoolean(word == "true");
        return true;
      }
      // Goes back to the start of the word so that the error points at it, not behind it.
      pos_ = start;
      return failAt("expected a value");
    }
    return failAt(atEnd() ? "expected a value, found the end" : "expected a value");
  }

  bool readList(Value& out, int depth) {
    ++pos_;  // '['
    out = Value::ofList({});
    while (true) {
      if (!skipSpace()) return false;
      if (atEnd()) return failAt("expected ']'");
      // Tested at the head of the loop, so an empty list and a trailing comma as in [1, 2,] are
      // both accepted.
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      Value item;
      if (!readValue(item, depth + 1)) return false;
      out.list.push_back(std::move(item));
      if (!skipSpace()) return false;
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        return failAt("expected ',' or ']'");
      }
    }
  }

  // Takes the whole run of name characters, plus + for exponents such as 1e+5, before judging it.
  // Junk glued to a number therefore fails the number instead of being read as the next item.
  bool readNumber(Value& out) {
    const std::size_t start = pos_;
    while (!atEnd() && (isIdentChar(in_[pos_]) || in_[pos_] == '+')) ++pos_;
    const std::string text(in_.substr(start, pos_ - start));
    // Integers are tried first, so a double is used only for text that parseIntegerText declines.
    if (auto i = parseIntegerText(text)) {
      out = Value::ofInteger(*i);
      return true;
    }
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // strtod would accept hexadecimal floats such as 0x1p3, so they are ruled out separately. It
    // must also consume the whole text, which refuses "1.5kg".
    const bool hexFloat = text.find_first_of("xX") != std::string::npos;
    if (text.empty() || hexFloat || end != text.c_str() + text.size()) {
      pos_ = start;
      return failAt("invalid number");
    }
    out = Value::ofFloat(d);
    // A double holds 53 significant bits, so the digits are kept as text beside the rounded
    // number.
    if (auto whole = decimalIntegerText(text)) out.text = std::move(*whole);  // beyond 64 bits
    return true;
  }

  bool readString(std::string& out) {
    ++pos_;          // opening quote
    // In "${f("x")}" the inner quotes are copied as text, because braces is 1 until the closing
    // brace. A line break ends the string with an error even there.
    int braces = 0;  // inside ${ }, quotes do not end the string
    while (true) {
      if (atEnd() || in_[pos_] == '\n') return failAt("string not terminated");
      const char c = in_[pos_++];
      if (c == '"' && braces == 0) return true;
      if (c == '$' && peek() == '{') {
        out.push_back(c);
        out.push_back(in_[pos_++]);
        ++braces;
        continue;
      }
      if (c == '}' && braces > 0) --braces;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (atEnd()) return failAt("string not terminated");
      const char e = in_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case 'u':
        case 'U': {
          const int digits = e == 'u' ? 4 : 8;
          char32_t cp = 0;
          for (int k = 0; k < digits; ++k) {
            const int d = atEnd() ? -1 : hexDigit(in_[pos_]);
            if (d < 0) return failAt("invalid unicode escape");
            cp = cp * 16 + static_cast<char32_t>(d);
            ++pos_;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          // Steps back so that the reported column is that of the unknown escape character.
          --pos_;
          return failAt("invalid escape");
      }
    }
  }

  // <<MARK or <<-MARK, a line break, lines, then MARK alone on a line (indented with <<-).
  bool readHeredoc(Value& out) {
    // readValue comes here on a single <, so the second one is checked first.
    if (in_.substr(pos_, 2) != "<<") return failAt("expected a value");
    pos_ += 2;
    const bool indented = peek() == '-';
    if (indented) ++pos_;
    const std::size_t start = pos_;
    while (!atEnd() && isIdentChar(in_[pos_])) ++pos_;
    const auto marker = in_.substr(start, pos_ - start);
    if (marker.empty()) return failAt("heredoc needs a marker");
    if (peek() == '\r') ++pos_;
    if (peek() != '\n') return failAt("heredoc marker must end its line");
    ++pos_;
    std::vector<std::string_view> lines;
    while (true) {
      if (atEnd()) return failAt("heredoc not terminated");
      auto eol = in_.find('\n', pos_);
      // The last line may lack a line break, so a marker at the very end of the input still closes
      // the heredoc.
      if (eol == std::string_view::npos) eol = in_.size();
      auto line = in_.substr(pos_, eol - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos_ = eol < in_.size() ? eol + 1 : eol;
      // The trimmed copy is only for comparing with the marker; the stored line keeps its
      // indentation for the measurement below. Without <<- nothing is trimmed, so the marker must
      // start its line.
      auto bare = line;
      if (indented) bare.remove_prefix(std::min(bare.find_first_not_of(" \t"), bare.size()));
      if (bare == marker) break;
      lines.push_back(line);
    }
    std::size_t strip = 0;
    if (indented && !lines.empty()) {
      // Finds the smallest indentation of the lines that hold text. Lines indented by 4 and 6
      // spaces give 4, leaving 0 and 2. Blank lines are ignored, and if there is nothing else
      // nothing is stripped.
      strip = std::string_view::npos;
      for (auto l : lines) {
        const auto lead = l.find_first_not_of(" \t");
        if (lead != std::string_view::npos) strip = std::min(strip, lead);
      }
      if (strip == std::string_view::npos) strip = 0;
    }
    std::string text;
    for (auto l : lines) {
      // A blank line can be shorter than strip, and removing more than its length would be
      // undefined behaviour.
      l.remove_prefix(std::min(strip, l.size()));
      text.append(l);
      // Every line gets a plain \n, the last one too, so CRLF input is normalised and an empty
      // heredoc gives empty text.
      text.push_back('\n');
    }
    out = Value::ofText(std::move(text));
    return true;
  }

  // A view, so the caller's bytes must outlive the reader; keys and text values are copied into
  // their own strings.
  std::string_view in_;
  std::size_t pos_ = 0;
  // Empty means no failure so far, which is how failAt recognises the first one.
  std::string error_;
};

}  // namespace

Result<Value> parseHclConfig(std::string_view bytes) { return HclReader(bytes).read(); }

}  // namespace kestrune
