#include "config/store.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/duration.hpp"
#include "config/number_text.hpp"
#include "util/utf8.hpp"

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

std::int64_t truncateToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Length of the white space character at t[i] (ASCII or Unicode), 0 when there is none.
std::size_t spaceLength(std::string_view t, std::size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xC2) return 0;
  const std::size_t len = utf8SequenceLength(t, i);
  if (len < 2) return 0;
  const char32_t cp = utf8Decode(t, i, len);
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? len : 0;
}

}  // namespace

void Store::bindFlag(std::string_view key, bool changed, Value value) {
  flags_[lower(key)] = Flag{changed, std::move(value)};
}

void Store::setDefault(std::string_view key, Value value) {
  defaults_[lower(key)] = std::move(value);
}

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

const Value* Store::lookup(std::string_view key, Value& scratch) const {
  const std::string k = lower(key);
  if (auto it = flags_.find(k); it != flags_.end() && it->second.changed) return &it->second.value;
  if (env_enabled_) {
    if (const char* env = std::getenv(upper(k).c_str()); env && *env) {
      scratch = Value::ofText(env);
      return &scratch;
    }
  }
  if (auto it = file_.find(k); it != file_.end()) return &it->second;
  if (auto it = defaults_.find(k); it != defaults_.end()) return &it->second;
  if (auto it = flags_.find(k); it != flags_.end()) return &it->second.value;
  return nullptr;
}

std::optional<Value> Store::get(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  if (!v) return std::nullopt;
  return *v;
}

std::string Store::getString(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  if (!v) return {};
  if (v == &scratch) return std::move(scratch.text);
  return valueToString(*v);
}

std::int64_t Store::getInt(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  return v ? valueToInt(*v) : 0;
}

bool Store::getBool(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  return v ? valueToBool(*v) : false;
}

std::vector<std::string> Store::getStringList(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  return v ? valueToStringList(*v) : std::vector<std::string>{};
}

std::optional<std::vector<std::string>> Store::getOptionalStringList(std::string_view key) const {
  auto list = getStringList(key);
  if (list.empty()) return std::nullopt;
  return list;
}

std::chrono::nanoseconds Store::getDuration(std::string_view key) const {
  return getDurationSetting(key).value;
}

DurationSetting Store::getDurationSetting(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  return v ? valueToDuration(*v) : DurationSetting{};
}

Store& config() {
  static Store store;
  return store;
}

std::string valueToString(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      return v.text;
    case Value::Kind::Integer:
      return std::to_string(v.integer);
    case Value::Kind::Float:  // a whole number beyond 64 bits carries its digits as text
      return v.text.empty() ? plainDecimalText(v.number) : v.text;
    case Value::Kind::Boolean:
      return v.boolean ? "true" : "false";
    default:
      return {};
  }
}

std::int64_t valueToInt(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Integer:
      return v.integer;
    case Value::Kind::Float:
      return truncateToInt(v.number);
    case Value::Kind::Boolean:
      return v.boolean ? 1 : 0;
    case Value::Kind::Text:
      return parseIntegerText(v.text).value_or(0);
    default:
      return 0;
  }
}

bool valueToBool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Boolean:
      return v.boolean;
    case Value::Kind::Integer:
      return v.integer != 0 && (v.origin == ValueOrigin::Yaml || v.origin == ValueOrigin::Hcl);
    case Value::Kind::Text: {
      const auto& t = v.text;
      return t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True";
    }
    default:
      return false;
  }
}

std::vector<std::string> valueToStringList(const Value& v) {
  std::vector<std::string> out;
  switch (v.kind) {
    case Value::Kind::Integer:
    case Value::Kind::Float:
    case Value::Kind::Boolean:
      out.push_back(valueToString(v));
      break;
    case Value::Kind::Text: {
      const std::string_view t = v.text;
      std::size_t i = 0;
      while (i < t.size()) {
        while (i < t.size() && spaceLength(t, i) > 0) i += spaceLength(t, i);
        std::size_t j = i;
        while (j < t.size() && spaceLength(t, j) == 0) ++j;
        if (j > i) out.emplace_back(t.substr(i, j - i));
        i = j;
      }
      break;
    }
    case Value::Kind::List:
      out.reserve(v.list.size());
      for (const auto& item : v.list) out.push_back(valueToString(item));
      break;
    default:
      break;
  }
  return out;
}

DurationSetting valueToDuration(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Integer:
      return {std::chrono::nanoseconds(v.integer), false};
    case Value::Kind::Float:
      return {std::chrono::nanoseconds(truncateToInt(v.number)), false};
    case Value::Kind::Text:
      return parseDurationText(v.text);
    default:
      return {};
  }
}

}  // namespace kestrune
