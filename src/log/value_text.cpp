#include "log/value_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/json_writer.hpp"
#include "util/append_int.hpp"
#include "util/quote.hpp"
#include "util/same_bytes.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

// Bytes a value may hold and still be written without quotes.
constexpr std::array<bool, 256> makeBareTable() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-./@^_+")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kBare = makeBareTable();

bool needsQuoting(std::string_view text) {
  for (unsigned char c : text)
    if (!kBare[c]) return true;
  return false;
}

#if defined(__SSE2__)
// Whether all sixteen bytes may go without quotes: + - . / 0-9 @ A-Z ^ _ a-z, as ranges. As signed
// bytes every non-ASCII byte is negative, below each range.
bool allBare(__m128i v) {
  const auto in = [v](char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  const __m128i bare =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), in('-', '9')),
                   _mm_or_si128(_mm_or_si128(in('@', 'Z'), in('^', '_')), in('a', 'z')));
  return _mm_movemask_epi8(bare) == 0xFFFF;
}
#endif

// Values longer than this are judged before they are written, so that a long one never asks for
// room four times its size.
constexpr std::size_t kWrittenAtOnce = 4096;

constexpr const auto& kReserved = kLineFixedKeys;
constexpr const auto& kMoved = kLineMovedKeys;

// Only "time", "msg", "level" and their "fields." forms need a second look.
bool mayBeReserved(std::string_view key) {
  return !key.empty() && (key[0] == 't' || key[0] == 'm' || key[0] == 'l' || key[0] == 'f');
}

}  // namespace

char* writeQuoted(char* dst, std::string_view text, bool quote_empty) {
  if (text.empty()) {
    if (quote_empty) {
      *dst++ = '"';
      *dst++ = '"';
    }
    return dst;
  }
  // Copied as it is while it is judged: most values need no quotes.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (!allBare(v)) return writeQuotedText(dst, text);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
    }
    if (i < n) {  // the last 16 bytes, overlapping some judged already
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      if (!allBare(v)) return writeQuotedText(dst, text);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16), v);
    }
    return dst + n;
  }
#endif
  for (; i < n; ++i) {
    if (!kBare[p[i]]) return writeQuotedText(dst, text);
    dst[i] = static_cast<char>(p[i]);
  }
  return dst + n;
}

void appendQuoted(std::string& out, std::string_view text, bool quote_empty) {
  if (text.size() <= kWrittenAtOnce) {
    const std::size_t old = out.size();
    out.resize_and_overwrite(
        old + kQuotedRoomPerByte * text.size() + 2, [&](char* buf, std::size_t) {
          return static_cast<std::size_t>(writeQuoted(buf + old, text, quote_empty) - buf);
        });
    return;
  }
  if (!needsQuoting(text)) {
    out.append(text);
    return;
  }
  appendQuotedText(out, text);
}

void appendQuotedValue(std::string& out, const FieldValue& value, bool quote_empty) {
  struct Visitor {
    std::string& out;
    bool quote_empty;
    void operator()(const std::string& s) const { appendQuoted(out, s, quote_empty); }
    void operator()(std::int64_t v) const { appendInt(out, v); }
    void operator()(bool v) const { out.append(v ? "true" : "false"); }
    void operator()(const Error& e) const { appendQuoted(out, e.message, quote_empty); }
    void operator()(const TimeValue& t) const {
      thread_local std::string text;
      text.clear();
      appendTimeText(text, t);
      appendQuoted(out, text, quote_empty);
    }
  };
  std::visit(Visitor{out, quote_empty}, value);
}

LineField::LineField(std::string_view k, const FieldValue* v, std::string_view t)
    : key(k), value(v), text(t), order(0) {
  // Most keys have eight bytes or more: those are read as one number.
  static_assert(std::endian::native == std::endian::little);
  if (k.size() >= 8) {
    std::memcpy(&order, k.data(), 8);
    order = std::byteswap(order);
    return;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    order <<= 8;
    if (i < k.size()) order |= static_cast<unsigned char>(k[i]);
  }
}

void collectLineFields(const Fields& fields, std::vector<LineField>& out) {
  for (const auto& [key, value] : fields) {
    std::string_view shown = key;
    bool hidden = false;
    for (std::size_t r = 0; mayBeReserved(key) && r < std::size(kReserved); ++r) {
      if (key == kReserved[r]) shown = kMoved[r];
      if (key == kMoved[r] && fields.find(kReserved[r])) hidden = true;  // the moved field wins
    }
    if (!hidden) out.emplace_back(shown, &value);
  }
}

namespace {

// A key sequence met before and the order that sorts it.
struct KnownOrder {
  std::uint64_t id = 0;  // 0: an empty slot
  std::uint64_t fingerprint = 0;
  std::uint64_t lastUse = 0;
  std::vector<std::string> keys;
  std::vector<std::uint32_t> order;
};

// Events of each kind carry the same keys in the same order, and the kinds come mixed: the orders
// of a few sequences are kept, so the sort runs once per kind rather than at every change of kind.
constexpr std::size_t kKnownOrders = 8;

std::uint64_t fingerprintOf(const std::vector<LineField>& fields) {
  std::uint64_t h = fields.size();
  for (const LineField& f : fields) h = (h ^ f.order ^ f.key.size()) * 0x100000001b3ULL;
  return h;
}

bool sameKeys(const KnownOrder& known, const std::vector<LineField>& fields) {
  if (known.keys.size() != fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& k = known.keys[i];
    const std::string_view f = fields[i].key;
    if (k.size() != f.size() || !sameBytes(k.data(), f.data(), k.size())) return false;
  }
  return true;
}

void learnOrder(KnownOrder& known, const std::vector<LineField>& fields) {
  known.order.resize(fields.size());
  for (std::uint32_t i = 0; i < known.order.size(); ++i) known.order[i] = i;
  std::sort(known.order.begin(), known.order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const LineField& a = fields[x];
    const LineField& b = fields[y];
    return a.order != b.order ? a.order < b.order : a.key < b.key;
  });
  known.keys.resize(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) known.keys[i] = fields[i].key;
}

}  // namespace

std::uint64_t sortByKey(std::vector<LineField>& fields) {
  thread_local std::array<KnownOrder, kKnownOrders> known;
  thread_local std::uint64_t uses = 0;
  thread_local std::uint64_t ids = 0;
  thread_local std::vector<LineField> sorted;

  const std::uint64_t fingerprint = fingerprintOf(fields);
  KnownOrder* hit = nullptr;
  for (KnownOrder& k : known) {
    if (k.id != 0 && k.fingerprint == fingerprint && sameKeys(k, fields)) {
      hit = &k;
      break;
    }
  }
  if (!hit) {
    hit = &*std::min_element(
        known.begin(), known.end(),
        [](const KnownOrder& a, const KnownOrder& b) { return a.lastUse < b.lastUse; });
    learnOrder(*hit, fields);
    hit->fingerprint = fingerprint;
    hit->id = ++ids;
  }
  hit->lastUse = ++uses;
  sorted.clear();
  for (std::uint32_t i : hit->order) sorted.push_back(fields[i]);
  fields.swap(sorted);
  return hit->id;
}

void appendJsonValue(std::string& out, const FieldValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { appendJsonString(out, s); }
    void operator()(std::int64_t v) const { appendInt(out, v); }
    void operator()(bool v) const { out.append(v ? "true" : "false"); }
    void operator()(const Error& e) const { appendJsonString(out, e.message); }
    void operator()(const TimeValue& t) const {
      thread_local std::string text;
      text.clear();
      appendRfc3339(text, t);
      appendJsonString(out, text);
    }
  };
  std::visit(Visitor{out}, value);
}

}  // namespace kestrune
