/*
 * Checks the value the store gives for each key of the key table against that key's rule and words
 * a message for each one refused. settingProblems drives it: it fetches the value, has check()
 * pass it to the checker for the rule's type, and turns a verdict other than Fits into text with
 * the value, its source and what was expected. The checkers only judge; they neither change the
 * store nor convert the value for later use. Their idea of a readable value has to stay in step
 * with the conversions in store.cpp, which do the actual reading.
 */
#include "config/settings_check.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "config/duration.hpp"
#include "config/known_keys.hpp"
#include "config/number_text.hpp"
#include "config/store.hpp"
#include "util/quote.hpp"

namespace kestrune {
namespace {

using Type = ValueRule::Type;

// Why a value is refused; Fits when it is not.
enum class Verdict { Fits, NotType, OutOfRange, NotChoice };

// 30s, 5m, 24h: the largest unit that divides the bound.
std::string shortDuration(std::int64_t ns) {
  constexpr std::int64_t kS = 1'000'000'000, kM = 60 * kS, kH = 60 * kM;
  // Zero divides by every unit and would otherwise come out as "0h".
  if (ns == 0) return "0";
  // Largest unit first: 7200 seconds give "2h", while 90 seconds are no whole number of minutes
  // and give "90s".
  if (ns != 0 && ns % kH == 0) return fmt::format("{}h", ns / kH);
  if (ns != 0 && ns % kM == 0) return fmt::format("{}m", ns / kM);
  if (ns != 0 && ns % kS == 0) return fmt::format("{}s", ns / kS);
  if (ns != 0 && ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{}ns", ns);
}

bool allDigits(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A whole number within 64 bits, or why not. A number beyond 64 bits is out of range, not "not a
// number": the digits were right, the size was not.
Verdict readInteger(const Value& v, std::int64_t& out) {
  switch (v.kind) {
    case Value::Kind::Integer:
      out = v.integer;
      return Verdict::Fits;
    case Value::Kind::Float:
      // Text on a Float holds the digits of a whole number beyond 64 bits. The bound is 2^63, so
      // what passes here can be cast below; infinity is caught here too.
      if (!v.text.empty() || std::abs(v.number) >= 9.2233720368547758e18)
        return Verdict::OutOfRange;
      // NaN fails the comparison above and is refused here. 3.0 is taken as 3, and 3.5 is not a
      // whole number.
      if (!std::isfinite(v.number) || std::trunc(v.number) != v.number) return Verdict::NotType;
      out = static_cast<std::int64_t>(v.number);
      return Verdict::Fits;
    case Value::Kind::Text:
      if (auto n = parseIntegerText(v.text)) {
        out = *n;
        return Verdict::Fits;
      }
      return allDigits(v.text) ? Verdict::OutOfRange : Verdict::NotType;
    default:
      return Verdict::NotType;
  }
}

Verdict checkInteger(const Value& v, const ValueRule& rule) {
  std::int64_t n = 0;
  // The rule's bounds are inclusive and are compared only once the value has been read, so n is
  // never a leftover zero.
  if (const Verdict read = readInteger(v, n); read != Verdict::Fits) return read;
  return n < rule.min || n > rule.max ? Verdict::OutOfRange : Verdict::Fits;
}

Verdict checkDuration(const Value& v, const ValueRule& rule) {
  DurationSetting setting;
  if (v.kind == Value::Kind::Text) {
    auto read = readDurationText(v.text);
    // Digits alone that still do not read are blamed on their size, as in readInteger.
    if (!read) return allDigits(v.text) ? Verdict::OutOfRange : Verdict::NotType;
    setting = *read;
  } else {
    std::int64_t n = 0;
    if (const Verdict read = readInteger(v, n); read != Verdict::Fits) return read;
    // A bare number leaves has_unit false, which lets namedDuration below tell it from a text with
    // a unit.
    setting.value = std::chrono::nanoseconds(n);
  }
  // The bounds are in nanoseconds, so the comparison comes after the rule's unit has been taken
  // into account. No result counts as out of range.
  const auto named = namedDuration(setting, rule.unit);
  if (!named || named->count() < rule.min || named->count() > rule.max) return Verdict::OutOfRange;
  return Verdict::Fits;
}

Verdict checkBoolean(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Boolean:
      return Verdict::Fits;
    case Value::Kind::Integer:  // 0 and 1 read as booleans in the formats that give them so
      return (v.origin == ValueOrigin::Yaml || v.origin == ValueOrigin::Hcl) &&
                     (v.integer == 0 || v.integer == 1)
                 ? Verdict::Fits
                 : Verdict::NotType;
    case Value::Kind::Text: {
      // The first row holds the same spellings as valueToBool, which reads all other text as
      // false. Without this check "yes" would silently mean false.
      constexpr std::string_view kSpellings[] = {"1", "t", "T", "true",  "TRUE",  "True",
                                                 "0", "f", "F", "false", "FALSE", "False"};
      for (const auto s : kSpellings) {
        if (v.text == s) return Verdict::Fits;
      }
      return Verdict::NotType;
    }
    default:
      return Verdict::NotType;
  }
}

Verdict checkChoice(const Value& v, const ValueRule& rule) {
  // valueToString gives empty text for these, which could match an empty choice.
  if (v.kind == Value::Kind::List || v.kind == Value::Kind::Table) return Verdict::NotChoice;
  const std::string text = valueToString(v);
  // The comparison is exact, letter case included; a number matches through its text, so 5 fits
  // the choice "5".
  for (const auto choice : rule.choices) {
    if (text == choice) return Verdict::Fits;
  }
  return Verdict::NotChoice;
}

Verdict check(const Value& v, const ValueRule& rule) {
  switch (rule.type) {
    case Type::Integer:
      return checkInteger(v, rule);
    case Type::Duration:
      return checkDuration(v, rule);
    case Type::Boolean:
      return checkBoolean(v);
    case Type::Choice:
      return checkChoice(v, rule);
    case Type::Any:
      break;
  }
  return Verdict::Fits;
}

std::string shownValue(const Value& v) {
  if (v.kind == Value::Kind::List) return "a list";
  if (v.kind == Value::Kind::Table) return "a table";
  return quoteText(valueToString(v));
}

std::string where(const Origin& origin, const Value& v, std::string_view key,
                  std::string_view config_path) {
  switch (origin.source) {
    case Origin::Source::Flag:
      // The key subminutes is set through a flag of another name; for other keys the flag is shown
      // under the key's own name.
      return key == "subminutes" ? "flag --minutes" : fmt::format("flag --{}", key);
    case Origin::Source::Environment:
      return "environment variable " + origin.variable;
    case Origin::Source::File:
      return v.line > 0 ? fmt::format("{} line {}", config_path, v.line) : std::string(config_path);
    default:
      return "the defaults";
  }
}

std::string typeName(Type type) {
  switch (type) {
    case Type::Integer:
      return "a whole number";
    case Type::Duration:
      return "a duration";
    case Type::Boolean:
      return "true or false";
    // check() gives NotType only for the three types above, so this is just a fallback.
    default:
      return "a value";
  }
}

std::string range(const ValueRule& rule) {
  if (rule.type == Type::Duration) {
    return fmt::format("{} to {}", shortDuration(rule.min), shortDuration(rule.max));
  }
  return fmt::format("{} to {}", rule.min, rule.max);
}

std::string choiceList(const ValueRule& rule) {
  std::string out;
  for (const auto choice : rule.choices) {
    if (!out.empty()) out += ", ";
    // An empty choice is shown as a pair of quotes, or the list would have a gap.
    out += choice.empty() ? "\"\"" : std::string(choice);
  }
  return out;
}

std::string problemText(const KnownKey& known, const Value& v, const std::string& at,
                        Verdict verdict) {
  const ValueRule& rule = known.rule;
  const std::string head = fmt::format("{}: {} in {}", known.name, shownValue(v), at);
  std::string text;
  switch (verdict) {
    case Verdict::NotType:
      text = fmt::format("{} is not {}", head, typeName(rule.type));
      break;
    case Verdict::OutOfRange:
      text = fmt::format("{} is outside {}", head, range(rule));
      break;
    case Verdict::NotChoice:
      text = fmt::format("{} is not one of {}", head, choiceList(rule));
      break;
    case Verdict::Fits:
      break;
  }
  // The hint follows the reason after a colon, whatever the verdict.
  if (!rule.hint.empty()) text += fmt::format(": {}", rule.hint);
  return text;
}

}  // namespace

std::vector<std::string> settingProblems(const Store& store, std::string_view config_path) {
  std::vector<std::string> problems;
  for (const auto& known : knownKeys()) {
    // Without a type there is nothing to check, so the store is not asked.
    if (known.rule.type == Type::Any) continue;
    const auto value = store.get(known.name);
    if (!value) continue;
    // Empty text reads as no value, the same as leaving out a key that has no default.
    if (value->kind == Value::Kind::Text && value->text.empty() &&
        known.rule.type != Type::Choice && known.fallback.kind == Value::Kind::Null) {
      continue;
    }
    const Verdict verdict = check(*value, known.rule);
    if (verdict == Verdict::Fits) continue;
    // This repeats the lookup by the same order of sources, so it names where the refused value
    // came from.
    const Origin origin = store.origin(known.name);
    problems.push_back(
        problemText(known, *value, where(origin, *value, known.name, config_path), verdict));
  }
  return problems;
}

}  // namespace kestrune
