#include "log/value_text.hpp"

#include <algorithm>
#include <array>

#include "util/append_int.hpp"
#include "util/json_writer.hpp"
#include "util/quote.hpp"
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

void appendJsonMembers(std::string& out, const std::vector<LineField>& members) {
  bool first = true;
  for (const LineField& m : members) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, m.key);
    out.push_back(':');
    if (m.value) {
      appendJsonValue(out, *m.value);
    } else {
      appendJsonString(out, m.text);
    }
  }
}

}  // namespace kestrune
