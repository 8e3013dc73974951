#include "util/json_writer.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/append_int.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each ASCII byte: 0 = copy, otherwise the escape class.
constexpr std::array<std::uint8_t, 128> makeAsciiTable() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  return t;
}
constexpr auto kAsciiEscape = makeAsciiTable();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t hasZeroByte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
constexpr std::uint64_t hasByte(std::uint64_t v, unsigned char c) {
  return hasZeroByte(v ^ (kOnes * c));
}

// Per byte of w, the high bit set where the byte is a control byte, '"', '\\', '<', '>', '&' or
// non-ASCII. The lowest set bit is exact (the first such byte); bits above it may be spurious.
std::uint64_t specialBits(std::uint64_t v) {
  return (v & kHighs) | ((v - kOnes * 0x20) & ~v & kHighs) | hasByte(v, '"') | hasByte(v, '\\') |
         hasByte(v, '<') | hasByte(v, '>') | hasByte(v, '&');
}

// Copies the run of bytes of p[i, n) that need no escape to dst and returns where it ends. Most
// text is such bytes. Whole blocks are copied before they are judged, so dst needs room for 16
// bytes while 16 remain.
std::size_t copyPlainRun(char*& dst, const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // As signed bytes, control characters and every non-ASCII byte are below 0x20, so one
  // comparison finds both.
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), is('"')),
                                  _mm_or_si128(is('\\'), is('<'))),
                     _mm_or_si128(is('>'), is('&')));
    if (const int mask = _mm_movemask_epi8(special)) {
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
    if (const std::uint64_t stops = specialBits(w)) {
      const auto k = static_cast<std::size_t>(std::countr_zero(stops) / 8);
      dst += k;
      return i + k;
    }
  }
  while (i < n && p[i] < 0x80 && !kAsciiEscape[p[i]]) *dst++ = static_cast<char>(p[i++]);
  return i;
}

// Writes s escaped at dst and returns the end. dst has room for 6 bytes per input byte (the
// longest escape, \u00xx or \ufffd, stands for one byte).
char* writeEscaped(char* dst, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto unicodeEscape = [&dst](unsigned cp) {
    dst[0] = '\\';
    dst[1] = 'u';
    dst[2] = kHex[(cp >> 12) & 0xF];
    dst[3] = kHex[(cp >> 8) & 0xF];
    dst[4] = kHex[(cp >> 4) & 0xF];
    dst[5] = kHex[cp & 0xF];
    dst += 6;
  };
  while (true) {
    i = copyPlainRun(dst, p, i, n);
    if (i == n) return dst;
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        *dst++ = '\\';
        *dst++ = static_cast<char>(c);
      } else if (c == '\n' || c == '\r' || c == '\t') {
        *dst++ = '\\';
        *dst++ = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      } else {
        unicodeEscape(c);
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      unicodeEscape(0xFFFD);
      ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
               (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      unicodeEscape(p[i + 2] == 0xA8 ? 0x2028 : 0x2029);  // U+2028, U+2029
      i += 3;
    } else {
      std::memcpy(dst, p + i, len);
      dst += len;
      i += len;
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  // Room for the worst case is made per piece, so a long value never asks for six times its size.
  constexpr std::size_t kPiece = 4096;
  if (s.size() <= kPiece) {
    // The usual value: its quotes and text written in one pass.
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + 6 * s.size() + 2, [&](char* buf, std::size_t) {
      char* dst = buf + old;
      *dst++ = '"';
      dst = writeEscaped(dst, s);
      *dst++ = '"';
      return static_cast<std::size_t>(dst - buf);
    });
    return;
  }
  out.push_back('"');
  while (!s.empty()) {
    std::size_t take = s.size();
    if (take > kPiece) {
      take = kPiece;
      // End the piece before a sequence, not inside one (a sequence has at most 3 continuations).
      for (int back = 0; back < 3 && (static_cast<unsigned char>(s[take]) & 0xC0) == 0x80; ++back)
        --take;
    }
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + 6 * take, [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(writeEscaped(buf + old, s.substr(0, take)) - buf);
    });
    s.remove_prefix(take);
  }
  out.push_back('"');
}

void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  beforeValue();
  appendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  beforeValue();
  appendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace kestrune
