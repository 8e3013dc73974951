#include "json/json_reader.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/copy_text.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

// Bytes that end a plain run inside a string: the quote, the backslash, control characters and
// every non-ASCII byte (checked as UTF-8 one sequence at a time).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  return t;
}();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A mask whose lowest set bit is the high bit of the first of the eight bytes in w (in memory
// order) that is a quote, a backslash, a control character or non-ASCII; 0 when none is. Bits
// above the lowest may be spurious, the lowest never is.
std::uint64_t plainRunStops(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return (w & kHigh) | control | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'));
}

// Moves pos past the plain bytes of a string, to the first byte that needs a look of its own.
// Inlined: it runs for every string and key read, most of them a block or two long.
[[gnu::always_inline]] inline std::size_t skipPlainRun(const unsigned char* bytes, std::size_t pos,
                                                       std::size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time. As signed bytes, control characters and every non-ASCII byte are
  // below 0x20, so one comparison finds both.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (pos + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stops)) {
      return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    pos += 16;
  }
#endif
  while (pos + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, bytes + pos, 8);
    static_assert(std::endian::native == std::endian::little);
    if (const std::uint64_t stops = plainRunStops(w)) return pos + std::countr_zero(stops) / 8;
    pos += 8;
  }
  while (pos < n && !kStringStop[bytes[pos]]) ++pos;
  return pos;
}

// Moves pos past the bytes of a string that a check passes over: all but the quote, the backslash
// and control characters. Non-ASCII bytes need no look when the text is not kept, since invalid
// UTF-8 reads as U+FFFD and so never fails the string.
std::size_t skipUncheckedRun(const unsigned char* bytes, std::size_t pos, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (pos + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
    // Unsigned v <= 0x1F: the smaller of v and 0x1F is v itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const int mask = _mm_movemask_epi8(stops)) {
      return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    pos += 16;
  }
#endif
  while (pos < n && bytes[pos] != '"' && bytes[pos] != '\\' && bytes[pos] >= 0x20) ++pos;
  return pos;
}

// As skipUncheckedRun, and sets non_ascii when a byte of the run is not ASCII. Inlined: it runs for
// most members of every event.
[[gnu::always_inline]] inline std::size_t skipUncheckedRun(const unsigned char* bytes,
                                                           std::size_t pos, std::size_t n,
                                                           bool& non_ascii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  unsigned high = 0;
  while (pos + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops))) {
      const int k = std::countr_zero(mask);
      non_ascii = (high | (bits & ((1u << k) - 1))) != 0;
      return pos + static_cast<std::size_t>(k);
    }
    high |= bits;
    pos += 16;
  }
  non_ascii = high != 0;
#else
  non_ascii = false;
#endif
  while (pos < n && bytes[pos] != '"' && bytes[pos] != '\\' && bytes[pos] >= 0x20) {
    if (bytes[pos] >= 0x80) non_ascii = true;
    ++pos;
  }
  return pos;
}

// Whether bytes [from, to) are valid UTF-8.
bool validUtf8(std::string_view text, std::size_t from, std::size_t to) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (from < to) {
    if (bytes[from] < 0x80) {
      ++from;
      continue;
    }
    const std::size_t len = utf8SequenceLength(text, from);
    if (len == 0 || from + len > to) return false;
    from += len;
  }
  return true;
}

}  // namespace

bool JsonReader::readPlainTextMember(std::string_view key, std::string* out) {
  const std::size_t n = text_.size();
  const std::size_t colon = pos_ + key.size() + 2;
  if (failed_ || colon + 1 >= n || text_[pos_] != '"' || text_[colon - 1] != '"' ||
      text_[colon] != ':' || text_[colon + 1] != '"' ||
      !sameBytes(text_.data() + pos_ + 1, key.data(), key.size())) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t start = colon + 2;
  bool non_ascii = false;
  const std::size_t stop = skipUncheckedRun(bytes, start, n, non_ascii);
  if (stop >= n || bytes[stop] != '"') return false;
  if (out) {
    // Invalid UTF-8 only needs a look when the text is kept: it reads as U+FFFD.
    if (non_ascii && !validUtf8(text_, start, stop)) return false;
    copyText(*out, text_.data() + start, stop - start);
  }
  pos_ = stop + 1;
  return true;
}

bool JsonReader::skipString() {
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  while (true) {
    pos_ = skipUncheckedRun(bytes, pos_, n);
    if (pos_ >= n || bytes[pos_] < 0x20) return fail();
    if (bytes[pos_] == '"') {
      ++pos_;
      return true;
    }
    // A backslash escape: checked as reading it would, its value not kept.
    if (pos_ + 1 >= n) return fail();
    switch (text_[pos_ + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos_ += 2;
        break;
      case 'u':
        if (unicodeEscapeAt(text_, pos_) < 0) return fail();
        pos_ += 6;
        break;
      default:
        return fail();
    }
  }
}

bool JsonReader::atEnd() {
  if (failed_) return false;
  skipSpace();
  return pos_ == text_.size();
}

bool JsonReader::readLiteral(std::string_view word) {
  if (failed_) return false;
  skipSpace();
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

bool JsonReader::readKey(std::string_view& key, std::string& scratch) {
  if (!consume('"')) return fail();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t start = pos_;
  const std::size_t stop = skipPlainRun(bytes, start, text_.size());
  if (stop < text_.size() && bytes[stop] == '"') {
    key = text_.substr(start, stop - start);
    pos_ = stop + 1;
    return true;
  }
  pos_ = start - 1;  // escapes or non-ASCII: read it the long way
  if (!readString(&scratch)) return false;
  key = scratch;
  return true;
}

bool JsonReader::readString(std::string* out) {
  if (!consume('"')) return fail();
  if (!out) return skipString();
  // Most strings run to their closing quote without an escape and hold valid UTF-8: found with one
  // scan and copied in one piece.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t start = pos_;
  bool non_ascii = false;
  const std::size_t stop = skipUncheckedRun(bytes, start, text_.size(), non_ascii);
  if (stop < text_.size() && bytes[stop] == '"' && (!non_ascii || validUtf8(text_, start, stop))) {
    copyText(*out, text_.data() + start, stop - start);
    pos_ = stop + 1;
    return true;
  }
  return readStringSlowly(*out, start);
}

// A string with escapes or invalid UTF-8, read from start (just past the opening quote).
bool JsonReader::readStringSlowly(std::string& text, std::size_t start) {
  std::string* out = &text;
  out->clear();
  pos_ = start;
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  // Plain text and valid UTF-8 are copied in one piece, up to the next escape or invalid byte.
  std::size_t copied = pos_;
  auto copyUpTo = [&](std::size_t end) {
    if (end > copied) out->append(text_.data() + copied, end - copied);
  };
  while (pos_ < n) {
    pos_ = skipPlainRun(bytes, pos_, n);
    if (pos_ >= n) break;
    const unsigned char c = bytes[pos_];
    if (c == '"') {
      copyUpTo(pos_);
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      if (const std::size_t len = utf8SequenceLength(text_, pos_)) {
        pos_ += len;
        continue;
      }
      copyUpTo(pos_);
      out->append(kReplacementUtf8);
      copied = ++pos_;
      continue;
    }
    // A backslash escape.
    copyUpTo(pos_);
    if (pos_ + 1 >= n) break;
    const char e = text_[pos_ + 1];
    if (e == 'u') {
      const long unit = unicodeEscapeAt(text_, pos_);
      if (unit < 0) return fail();
      char32_t cp = static_cast<char32_t>(unit);
      pos_ += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = unicodeEscapeAt(text_, pos_);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
          pos_ += 6;
        } else {
          cp = 0xFFFD;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        cp = 0xFFFD;
      }
      appendUtf8(*out, cp);
      copied = pos_;
      continue;
    }
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      default:
        return fail();
    }
    out->push_back(plain);
    pos_ += 2;
    copied = pos_;
  }
  return fail();  // the text ends inside the string
}

JsonReader::Number JsonReader::readNumber(std::int64_t& out) {
  if (failed_) return Number::Invalid;
  skipSpace();
  const std::size_t n = text_.size();
  const bool negative = pos_ < n && text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n || !isDigit(text_[pos_])) return fail(), Number::Invalid;
  // The magnitude, as long as it fits: up to 2^63 for a negative number, 2^63 - 1 otherwise.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  bool fits = true;
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < n && isDigit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (fits && magnitude <= (limit - digit) / 10) {
        magnitude = magnitude * 10 + digit;
      } else {
        fits = false;
      }
      ++pos_;
    }
  }
  bool integer = true;
  if (pos_ < n && text_[pos_] == '.') {
    integer = false;
    if (++pos_ >= n || !isDigit(text_[pos_])) return fail(), Number::Invalid;
    while (pos_ < n && isDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !isDigit(text_[pos_])) return fail(), Number::Invalid;
    while (pos_ < n && isDigit(text_[pos_])) ++pos_;
  }
  if (!integer || !fits) return Number::Other;
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return Number::Int64;
}

bool JsonReader::skipContainer(char open, char close) {
  if (!consume(open)) return fail();
  if (++depth_ > kMaxDepth) {
    too_deep_ = true;
    return fail();
  }
  if (!consume(close)) {
    do {
      if (open == '{' && (!readString(nullptr) || !consume(':'))) return fail();
      if (!skipValue()) return false;
    } while (consume(','));
    if (!consume(close)) return fail();
  }
  --depth_;
  return true;
}

bool JsonReader::skipValue() {
  std::int64_t ignored = 0;
  switch (peek()) {
    case Kind::Object:
      return skipContainer('{', '}');
    case Kind::Array:
      return skipContainer('[', ']');
    case Kind::String:
      return readString(nullptr);
    case Kind::Number:
      return readNumber(ignored) != Number::Invalid;
    case Kind::True:
      return readLiteral("true");
    case Kind::False:
      return readLiteral("false");
    case Kind::Null:
      return readLiteral("null");
    case Kind::Invalid:
      break;
  }
  return fail();
}

}  // namespace kestrune
