#include "util/quote.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/unicode_printable.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr auto kPlain = makePlainTable();

// Whether all eight bytes of w are plain, tested at once: none is 0x80 or above, below 0x20,
// DEL, the quote or the backslash.
bool allPlain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) |
          hasZero(w ^ (kOnes * 0x7F))) == 0;
}

// The end of the run of plain bytes that starts at i.
std::size_t plainRunEnd(std::string_view text, std::size_t i) {
  for (std::uint64_t w; i + 8 <= text.size(); i += 8) {
    std::memcpy(&w, text.data() + i, 8);
    if (!allPlain(w)) break;
  }
  while (i < text.size() && kPlain[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

void appendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// An ASCII byte that kPlain does not pass.
void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      appendHexEscape(out, 'x', c, 2);
  }
}

}  // namespace

void appendQuotedText(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Most values are plain ASCII: copy runs of it at once.
    const std::size_t run = plainRunEnd(text, i);
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    i = run;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendEscapedAscii(out, c);
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(text, i);
    if (len == 0) {
      appendHexEscape(out, 'x', c, 2);
      ++i;
      continue;
    }
    const char32_t cp = utf8Decode(text, i, len);
    if (isPrintable(cp)) {
      out.append(text.substr(i, len));
    } else if (cp <= 0xFFFF) {
      appendHexEscape(out, 'u', cp, 4);
    } else {
      appendHexEscape(out, 'U', cp, 8);
    }
    i += len;
  }
  out.push_back('"');
}

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuotedText(out, text);
  return out;
}

}  // namespace kestrune
