/*
 * Formats words for command-line messages, in double quotes with escapes or, in lists, in back
 * quotes where the text can stand unescaped. The list form tests each word and hands those that
 * fail to the double-quoting function, so both forms share one set of escapes. Both scans move by
 * whole UTF-8 sequences and treat a sequence length of 0 as malformed input.
 */
#include "app/cli_quote.hpp"

#include <fmt/format.h>

#include "util/unicode_printable.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

// Code points that are printed escaped: controls, spaces other than the ASCII one, format
// characters and anything else that is not a visible character.
bool isInvisible(char32_t c) { return !isPrintable(c); }

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Controls without a short escape take two hex digits: 0x1B becomes \x1b.
  if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\x{:02x}", c);
  } else {
    out += static_cast<char>(c);
  }
}

// Nothing can be escaped inside back quotes, so one back quote, control other than tab, malformed
// byte or invisible character rules the word out. An empty word passes and prints as two back
// quotes.
bool canBackquote(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c == '`' || c == 0x7F || (c < 0x20 && c != '\t')) return false;
    const std::size_t len = utf8SequenceLength(word, i);
    if (len == 0 || (len > 1 && isInvisible(utf8Decode(word, i, len)))) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string quoteMessageText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendEscapedAscii(out, c);
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(text, i);
    // Only the one bad byte is escaped, and the scan resumes at the next, so valid text after it
    // is kept.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const char32_t cp = utf8Decode(text, i, len);
    // Four hex digits reach only FFFF, so higher code points need the eight-digit form.
    if (cp > 0xFFFF && isInvisible(cp)) {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
    } else if (isInvisible(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string backquoteList(std::span<const std::string> words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    if (canBackquote(words[i])) {
      out += '`';
      out += words[i];
      out += '`';
    } else {
      out += quoteMessageText(words[i]);
    }
  }
  out += ']';
  return out;
}

}  // namespace kestrune
