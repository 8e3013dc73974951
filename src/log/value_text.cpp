#include "log/value_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "util/time_format.hpp"
#include "util/unicode_printable.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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

void appendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

void appendAsciiQuoted(std::string& out, unsigned char c) {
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
  }
  if (c < 0x20 || c == 0x7F) return appendHexEscape(out, 'x', c, 2);
  out.push_back(static_cast<char>(c));
}

// Bytes copied as they are inside quotes: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr auto kPlain = makePlainTable();

void appendQuotedBody(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) return;
    i = run;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendAsciiQuoted(out, c);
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
}

constexpr std::string_view kReserved[] = {"time", "msg", "level"};
constexpr std::string_view kMoved[] = {"fields.time", "fields.msg", "fields.level"};

// Only "time", "msg", "level" and their "fields." forms need a second look.
bool mayBeReserved(std::string_view key) {
  return !key.empty() && (key[0] == 't' || key[0] == 'm' || key[0] == 'l' || key[0] == 'f');
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text, bool quote_empty) {
  if (text.empty() ? !quote_empty : !needsQuoting(text)) {
    out.append(text);
    return;
  }
  out.push_back('"');
  appendQuotedBody(out, text);
  out.push_back('"');
}

void appendQuotedValue(std::string& out, const FieldValue& value, bool quote_empty) {
  struct Visitor {
    std::string& out;
    bool quote_empty;
    void operator()(const std::string& s) const { appendQuoted(out, s, quote_empty); }
    void operator()(std::int64_t v) const {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, r.ptr);
    }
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

// Every forwarded event carries the same keys in the same order, so the order found for the last
// key sequence is kept and reused while the keys stay the same.
void sortByKey(std::vector<LineField>& fields) {
  thread_local std::vector<std::string> last_keys;
  thread_local std::vector<std::uint32_t> last_order;
  thread_local std::vector<LineField> sorted;

  bool same = last_keys.size() == fields.size();
  for (std::size_t i = 0; same && i < fields.size(); ++i) same = last_keys[i] == fields[i].key;
  if (!same) {
    last_order.resize(fields.size());
    for (std::uint32_t i = 0; i < last_order.size(); ++i) last_order[i] = i;
    std::sort(last_order.begin(), last_order.end(), [&](std::uint32_t x, std::uint32_t y) {
      const LineField& a = fields[x];
      const LineField& b = fields[y];
      return a.order != b.order ? a.order < b.order : a.key < b.key;
    });
    last_keys.assign(fields.size(), {});
    for (std::size_t i = 0; i < fields.size(); ++i) last_keys[i] = fields[i].key;
  }
  sorted.clear();
  for (std::uint32_t i : last_order) sorted.push_back(fields[i]);
  fields.swap(sorted);
}

}  // namespace kestrune
