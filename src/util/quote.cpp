#include "util/quote.hpp"

#include <cstdint>
#include <cstring>

#include "util/plain_run.hpp"
#include "util/unicode_printable.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

constexpr char kHex[] = "0123456789abcdef";

char* writeHexEscape(char* dst, char kind, std::uint32_t v, int digits) {
  *dst++ = '\\';
  *dst++ = kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *dst++ = kHex[(v >> shift) & 0xF];
  return dst;
}

// An ASCII byte that is not copied as it is: a control byte, DEL, the quote or the backslash.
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
constexpr std::size_t kRoomPerByte = kQuotedRoomPerByte;

// Writes text escaped at dst, which has kRoomPerByte bytes of room per byte of text, and returns
// the end.
char* writeEscaped(char* dst, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (true) {
    // Most values are plain ASCII: runs of it are copied a block at a time.
    i = copyPlainRun<'"', '\\', 0x7F>(dst, p, i, n);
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

char* writeQuotedText(char* dst, std::string_view text) {
  *dst++ = '"';
  dst = writeEscaped(dst, text);
  *dst++ = '"';
  return dst;
}

void appendQuotedText(std::string& out, std::string_view text) {
  // Room for the worst case is made per piece, so a long value never asks for four times its size.
  constexpr std::size_t kPiece = 4096;
  if (text.size() <= kPiece) {
    // The usual value: its quotes and text written in one pass.
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + kRoomPerByte * text.size() + 2, [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(writeQuotedText(buf + old, text) - buf);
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
