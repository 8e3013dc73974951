#include "util/quote.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Per byte of w, the high bit set where the byte is not plain. The lowest set bit is exact (the
// first such byte); bits above it may be spurious.
std::uint64_t notPlainBits(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (w & kHigh) | below_space | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) |
         hasZero(w ^ (kOnes * 0x7F));
}

// Copies the run of plain bytes of p[i, n) to dst and returns where it ends. Whole blocks are
// copied before they are judged, so dst needs room for 16 bytes while 16 remain.
std::size_t copyPlainRun(char*& dst, const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // As signed bytes, control characters and every non-ASCII byte are below 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7F);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, del)));
    if (const int mask = _mm_movemask_epi8(stops)) {
      const auto k = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
      dst += k;
      return i + k;
    }
    dst += 16;
    i += 16;
  }
#endif
  for (std::uint64_t w; i + 8 <= n; i += 8, dst += 8) {
    std::memcpy(&w, p + i, 8);
    std::memcpy(dst, &w, 8);
    if (const std::uint64_t stops = notPlainBits(w)) {
      const auto k = static_cast<std::size_t>(std::countr_zero(stops) / 8);
      dst += k;
      return i + k;
    }
  }
  while (i < n && kPlain[p[i]]) *dst++ = static_cast<char>(p[i++]);
  return i;
}

char* writeHexEscape(char* dst, char kind, std::uint32_t v, int digits) {
  *dst++ = '\\';
  *dst++ = kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *dst++ = kHex[(v >> shift) & 0xF];
  return dst;
}

// An ASCII byte that kPlain does not pass.
char* writeEscapedAscii(char* dst, unsigned char c) {
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\a':
      short_form = 'a';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\r':
      short_form = 'r';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\v':
      short_form = 'v';
      break;
    default:
      return writeHexEscape(dst, 'x', c, 2);
  }
  *dst++ = '\\';
  *dst++ = short_form;
  return dst;
}

// The longest escape, \xhh, stands for one byte: this much room per byte of text is enough.
constexpr std::size_t kRoomPerByte = 4;

// Writes text escaped at dst, which has kRoomPerByte bytes of room per byte of text, and returns
// the end.
char* writeEscaped(char* dst, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (true) {
    // Most values are plain ASCII: runs of it are copied a block at a time.
    i = copyPlainRun(dst, p, i, n);
    if (i == n) return dst;
    const unsigned char c = p[i];
    if (c < 0x80) {
      dst = writeEscapedAscii(dst, c);
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(text, i);
    if (len == 0) {
      dst = writeHexEscape(dst, 'x', c, 2);
      ++i;
      continue;
    }
    const char32_t cp = utf8Decode(text, i, len);
    if (isPrintable(cp)) {
      std::memcpy(dst, p + i, len);
      dst += len;
    } else if (cp <= 0xFFFF) {
      dst = writeHexEscape(dst, 'u', cp, 4);
    } else {
      dst = writeHexEscape(dst, 'U', cp, 8);
    }
    i += len;
  }
}

}  // namespace

void appendQuotedText(std::string& out, std::string_view text) {
  // Room for the worst case is made per piece, so a long value never asks for four times its size.
  constexpr std::size_t kPiece = 4096;
  if (text.size() <= kPiece) {
    // The usual value: its quotes and text written in one pass.
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + kRoomPerByte * text.size() + 2, [&](char* buf, std::size_t) {
      char* dst = buf + old;
      *dst++ = '"';
      dst = writeEscaped(dst, text);
      *dst++ = '"';
      return static_cast<std::size_t>(dst - buf);
    });
    return;
  }
  out.push_back('"');
  while (!text.empty()) {
    std::size_t take = text.size();
    if (take > kPiece) {
      take = kPiece;
      // End the piece before a sequence, not inside one (a sequence has at most 3 continuations).
      for (int back = 0; back < 3 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80;
           ++back)
        --take;
    }
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + kRoomPerByte * take, [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(writeEscaped(buf + old, text.substr(0, take)) - buf);
    });
    text.remove_prefix(take);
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
