#include "config/store.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/duration.hpp"

namespace kestrune {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void flatten(const Value& table, const std::string& prefix,
             std::map<std::string, Value, std::less<>>& out) {
  for (const auto& [k, v] : table.table) {
    std::string key = prefix.empty() ? lower(k) : prefix + "." + lower(k);
    if (v.kind == Value::Kind::Table) {
      flatten(v, key, out);
    } else {
      out[key] = v;
    }
  }
}

// Signed integer in decimal, or in base 16, 8 or 2 after 0x, 0o (or a leading 0), 0b.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const std::uint64_t limit =
      negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
               : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::int64_t truncateToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string floatText(double d) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

}  // namespace

void Store::bindFlag(std::string_view key, bool changed, Value value) {
  flags_[lower(key)] = Flag{changed, std::move(value)};
}

void Store::setDefault(std::string_view key, Value value) { defaults_[lower(key)] = std::move(value); }

void Store::setFile(const Value& root) {
  file_.clear();
  flatten(root, "", file_);
}

void Store::reset() {
  flags_.clear();
  defaults_.clear();
  file_.clear();
  env_enabled_ = false;
}

std::optional<Value> Store::get(std::string_view key) const {
  const std::string k = lower(key);
  if (auto it = flags_.find(k); it != flags_.end() && it->second.changed) return it->second.value;
  if (env_enabled_) {
    if (const char* env = std::getenv(upper(k).c_str()); env && *env) return Value::ofText(env);
  }
  if (auto it = file_.find(k); it != file_.end()) return it->second;
  if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
  if (auto it = flags_.find(k); it != flags_.end()) return it->second.value;
  return std::nullopt;
}

std::string Store::getString(std::string_view key) const {
  auto v = get(key);
  return v ? valueToString(*v) : std::string();
}

std::int64_t Store::getInt(std::string_view key) const {
  auto v = get(key);
  return v ? valueToInt(*v) : 0;
}

bool Store::getBool(std::string_view key) const {
  auto v = get(key);
  return v ? valueToBool(*v) : false;
}

std::vector<std::string> Store::getStringList(std::string_view key) const {
  auto v = get(key);
  return v ? valueToStringList(*v) : std::vector<std::string>{};
}

std::optional<std::vector<std::string>> Store::getOptionalStringList(std::string_view key) const {
  auto v = get(key);
  if (!v || v->kind == Value::Kind::Null) return std::nullopt;
  if (v->kind == Value::Kind::List && v->list.empty()) return std::nullopt;
  return valueToStringList(*v);
}

std::chrono::nanoseconds Store::getDuration(std::string_view key) const {
  return getDurationSetting(key).value;
}

DurationSetting Store::getDurationSetting(std::string_view key) const {
  auto v = get(key);
  return v ? valueToDuration(*v) : DurationSetting{};
}

Store& config() {
  static Store store;
  return store;
}

std::string valueToString(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text: return v.text;
    case Value::Kind::Integer: return std::to_string(v.integer);
    case Value::Kind::Float: return floatText(v.number);
    case Value::Kind::Boolean: return v.boolean ? "true" : "false";
    default: return {};
  }
}

std::int64_t valueToInt(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Integer: return v.integer;
    case Value::Kind::Float: return truncateToInt(v.number);
    case Value::Kind::Boolean: return v.boolean ? 1 : 0;
    case Value::Kind::Text: return parseInteger(v.text).value_or(0);
    default: return 0;
  }
}

bool valueToBool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Boolean: return v.boolean;
    case Value::Kind::Integer:
      return v.integer != 0 && (v.origin == ValueOrigin::Yaml || v.origin == ValueOrigin::Hcl);
    case Value::Kind::Text: {
      const auto& t = v.text;
      return t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True";
    }
    default: return false;
  }
}

std::vector<std::string> valueToStringList(const Value& v) {
  std::vector<std::string> out;
  switch (v.kind) {
    case Value::Kind::Integer:
    case Value::Kind::Float:
    case Value::Kind::Boolean: out.push_back(valueToString(v)); break;
    case Value::Kind::Text: {
      std::size_t i = 0;
      const auto& t = v.text;
      while (i < t.size()) {
        while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
        std::size_t j = i;
        while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
        if (j > i) out.emplace_back(t.substr(i, j - i));
        i = j;
      }
      break;
    }
    case Value::Kind::List:
      out.reserve(v.list.size());
      for (const auto& item : v.list) out.push_back(valueToString(item));
      break;
    default: break;
  }
  return out;
}

DurationSetting valueToDuration(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Integer: return {std::chrono::nanoseconds(v.integer), false};
    case Value::Kind::Float: return {std::chrono::nanoseconds(truncateToInt(v.number)), false};
    case Value::Kind::Text: return parseDurationText(v.text);
    default: return {};
  }
}

}  // namespace kestrune
