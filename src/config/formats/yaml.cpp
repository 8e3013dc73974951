#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "config/formats/formats.hpp"
#include "config/number_text.hpp"

namespace kestrune {
namespace {

// Aliases let a small document name the same subtree many times; cap the expanded size.
constexpr std::size_t kMaxNodes = 100'000;

struct TooLarge {};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]? (\.[0-9]+ | [0-9]+(\.[0-9]*)?) ([eE][-+]?[0-9]+)?
bool looksLikeFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = 0, frac = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++whole;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++frac;
  }
  if (whole == 0 && frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// A plain (untagged, unquoted) scalar takes the type its text spells: null, boolean, integer,
// float, or else text.
Value resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value{};
  if (s == "true" || s == "True" || s == "TRUE") return Value::ofBoolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::ofBoolean(false);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return Value::ofFloat(std::numeric_limits<double>::infinity());
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF")
    return Value::ofFloat(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return Value::ofFloat(std::numeric_limits<double>::quiet_NaN());
  const char c = s[0];
  if (!isDigit(c) && c != '+' && c != '-' && c != '.') return Value::ofText(s);
  std::string digits;
  digits.reserve(s.size());
  for (char ch : s)
    if (ch != '_') digits.push_back(ch);
  if (auto i = parseIntegerText(digits)) return Value::ofInteger(*i);
  if (looksLikeFloat(digits)) {
    // strtod reads whole numbers beyond the 64-bit range too; they keep their magnitude as a
    // number and their digits as text.
    Value v = Value::ofFloat(std::strtod(digits.c_str(), nullptr));
    if (auto whole = decimalIntegerText(digits)) v.text = std::move(*whole);
    return v;
  }
  return Value::ofText(s);
}

Value resolveScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "?") return resolvePlain(text);
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
      tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
    return resolvePlain(text);
  }
  return Value::ofText(text);  // quoted, !!str, or a tag of the file's own
}

struct Unterminated {
  int line;  // counted from 1
};

// Whether the quoted scalar whose opening quote stands at pos has its closing quote. The reader
// takes the end of the file as the end of an open quoted scalar; a YAML document may not, and a
// forgotten quote would otherwise swallow every key after it. True when pos holds no quote.
bool quoteClosed(std::string_view src, std::size_t pos) {
  if (pos >= src.size() || (src[pos] != '"' && src[pos] != '\'')) return true;
  const char quote = src[pos];
  for (std::size_t i = pos + 1; i < src.size(); ++i) {
    if (quote == '"' && src[i] == '\\') {
      ++i;  // the escaped character
    } else if (src[i] == quote) {
      if (quote == '\'' && i + 1 < src.size() && src[i + 1] == '\'') {
        ++i;  // '' is a quote inside single quotes
      } else {
        return true;
      }
    }
  }
  return false;
}

class Converter {
 public:
  explicit Converter(std::string_view source) : source_(source) {}

  Value convert(const YAML::Node& node) {
    if (++nodes_ > kMaxNodes) throw TooLarge{};
    Value v;
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        checkQuote(node);
        v = resolveScalar(node);
        break;
      case YAML::NodeType::Sequence:
        v = Value::ofList({});
        for (const auto& item : node) v.list.push_back(convert(item));
        break;
      case YAML::NodeType::Map:
        v = Value::ofTable();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar() && !entry.first.IsNull())
            throw YAML::Exception(entry.first.Mark(), "mapping key is not a scalar");
          if (entry.first.IsScalar()) checkQuote(entry.first);
          Value item = convert(entry.second);
          // A key without a value (`sleep:` or `sleep: ~`) is left out: no source holds it.
          if (item.kind == Value::Kind::Null) continue;
          v.table.emplace_back(entry.first.IsNull() ? "null" : entry.first.Scalar(),
                               std::move(item));
        }
        break;
      default:
        break;
    }
    v.origin = ValueOrigin::Yaml;
    if (const YAML::Mark mark = node.Mark(); !mark.is_null()) v.line = mark.line + 1;
    return v;
  }

 private:
  // Quoted scalars carry the non-specific tag "!".
  void checkQuote(const YAML::Node& node) const {
    if (node.Tag() != "!") return;
    const YAML::Mark mark = node.Mark();
    if (mark.pos >= 0 && !quoteClosed(source_, static_cast<std::size_t>(mark.pos)))
      throw Unterminated{mark.line + 1};
  }

  std::string_view source_;
  std::size_t nodes_ = 0;
};

// The 1-based number of the first of lines first..last (0-based) indented with a tab, or 0.
std::size_t tabIndentedLine(std::string_view bytes, int first, int last) {
  int line = 0;
  std::size_t at = 0;
  while (at <= bytes.size() && line <= last) {
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    if (line >= first) {
      const std::string_view text = bytes.substr(at, end - at);
      const std::size_t indent = text.find_first_not_of(" \t");
      if (text.substr(0, indent).find('\t') != std::string_view::npos) return line + 1;
    }
    at = end + 1;
    ++line;
  }
  return 0;
}

// yaml-cpp's words without its name ("YAML error at line 3, column 1: ..."), and when a tab
// indents the line at fault or the one before, the tab named as the cause.
std::string yamlErrorText(std::string_view bytes, const YAML::Exception& e) {
  if (e.mark.is_null()) return "YAML error: " + e.msg;
  std::string text = "YAML error at line " + std::to_string(e.mark.line + 1) + ", column " +
                     std::to_string(e.mark.column + 1) + ": " + e.msg;
  if (const auto tab = tabIndentedLine(bytes, std::max(0, e.mark.line - 1), e.mark.line)) {
    text += " (line " + std::to_string(tab) + " is indented with a tab; YAML indents with spaces)";
  }
  return text;
}

}  // namespace

Result<Value> parseYamlConfig(std::string_view bytes) {
  try {
    const YAML::Node root = YAML::Load(std::string(bytes));
    if (root.IsNull() || !root.IsDefined()) return Value::ofTable();
    if (!root.IsMap()) return fail("the top level of a YAML configuration must be a mapping");
    return Converter(bytes).convert(root);
  } catch (const TooLarge&) {
    return fail("the YAML document expands to more than 100000 values");
  } catch (const Unterminated& u) {
    // The value itself is not shown: it may be a secret.
    return fail("line " + std::to_string(u.line) +
                ": quoted value not closed before the end of the file");
  } catch (const YAML::Exception& e) {
    return fail(yamlErrorText(bytes, e));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kestrune
