#include "cli/quote.hpp"

#include "util/quote.hpp"
#include "util/unicode_printable.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

// A back-quoted word shows every byte raw, so it may hold no back quote, no control but the
// tab, nothing invisible and nothing that is not UTF-8.
bool canBackquote(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c == '`' || c == 0x7F || (c < 0x20 && c != '\t')) return false;
    const std::size_t len = utf8SequenceLength(word, i);
    if (len == 0 || (len > 1 && !isPrintable(utf8Decode(word, i, len)))) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string backquoteList(std::span<const std::string> words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    if (canBackquote(words[i])) {
      out += '`';
      out += words[i];
      out += '`';
    } else {
      appendQuotedText(out, words[i]);
    }
  }
  out += ']';
  return out;
}

}  // namespace kestrune
