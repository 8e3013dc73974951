#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/same_bytes.hpp"

namespace kestrune {

// A forward-only reader of one JSON text that builds nothing: the caller walks the values it
// wants and skips the rest, so a large answer is read without a parse tree beside it. Every read
// checks the grammar; the first failure sticks (failed(), offset()) and every later read fails.
// Inside strings, bytes that are not valid UTF-8 and \u escapes of unpaired surrogates read as
// U+FFFD.
class JsonReader {
 public:
  enum class Kind { Object, Array, String, Number, True, False, Null, Invalid };
  enum class Number { Int64, Other, Invalid };  // Other: a fraction, an exponent, or too large

  // Deeper nesting than this is refused rather than risk the stack on hostile input.
  static constexpr int kMaxDepth = 1024;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the next value, judged by its first byte; moves past white space only.
  Kind peek() {
    if (failed_) return Kind::Invalid;
    skipSpace();
    if (pos_ >= text_.size()) return Kind::Invalid;
    switch (text_[pos_]) {
      case '{':
        return Kind::Object;
      case '[':
        return Kind::Array;
      case '"':
        return Kind::String;
      case 't':
        return Kind::True;
      case 'f':
        return Kind::False;
      case 'n':
        return Kind::Null;
      default:
        return text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9') ? Kind::Number
                                                                                : Kind::Invalid;
    }
  }
  // Consumes c (after white space) when it comes next.
  bool consume(char c) {
    if (failed_) return false;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A string value or key; its text replaces *out (nullptr: only checked).
  bool readString(std::string* out);
  // Consumes `"key":` when it comes next exactly so (after white space), as an API answer writes
  // the key a record expects: matched in place, without a scan. Otherwise nothing is consumed.
  // key holds no quote, backslash, control or non-ASCII byte.
  bool consumeKey(std::string_view key) {
    if (failed_) return false;
    skipSpace();
    const std::size_t end = pos_ + key.size() + 2;  // the closing quote
    if (end >= text_.size() || text_[pos_] != '"' || text_[end - 1] != '"' || text_[end] != ':' ||
        !sameBytes(text_.data() + pos_ + 1, key.data(), key.size())) {
      return false;
    }
    pos_ = end + 1;
    return true;
  }
  // The usual member of a record as a compact answer writes it: `"key":` exactly so, then a string
  // without escapes, control characters or invalid UTF-8. Reads both, the text replacing *out
  // (nullptr: only checked), and returns true; otherwise consumes nothing and returns false, and
  // the member is read the general way. key is as for consumeKey.
  bool readPlainTextMember(std::string_view key, std::string* out);
  // An object key: a view into the text when it holds no escape and no non-ASCII byte (the
  // usual case, no copy), else its text read into scratch.
  bool readKey(std::string_view& key, std::string& scratch);
  Number readNumber(std::int64_t& out);
  bool readLiteral(std::string_view word);
  // Checks and passes over one value of any kind and depth.
  bool skipValue();
  // True when only white space is left.
  bool atEnd();

  bool failed() const { return failed_; }
  // True when the failure was nesting deeper than kMaxDepth.
  bool tooDeep() const { return too_deep_; }
  std::size_t offset() const { return pos_; }
  // Marks the text as broken at the current position.
  bool fail() {
    failed_ = true;
    return false;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ') return;  // the usual case in compact answers: one comparison
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  bool readStringSlowly(std::string& out, std::size_t start);
  bool skipContainer(char open, char close);
  bool skipString();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  bool too_deep_ = false;
};

}  // namespace kestrune
