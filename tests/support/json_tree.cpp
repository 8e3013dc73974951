/*
 * Parses JSON text into a tree of values that tests query by key or index. The text is first
 * checked as UTF-8, then a recursive builder drives the forward-only JsonReader and fills in each
 * JsonValue, checking the surrogate escapes of every string on the way. A failure at any depth
 * returns false up the recursion, so callers get a whole tree or nothing. Lookups that miss end at
 * one shared absent value, and compact() walks the tree to write it out again.
 */
#include "json_tree.hpp"

#include <charconv>
#include <cstdlib>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace kestrune::testing {
namespace {

// Bounds the recursion of read(). The outermost value has depth 0, so a value inside 256
// containers still passes and one inside 257 is refused.
constexpr int kMaxDepth = 256;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Well-formed UTF-8 as the standard defines it: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool validUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // Only the second byte needs a narrower range. E0 80 80 would be an overlong form, ED A0 80
      // would be the surrogate U+D800, F0 80 80 80 is overlong again, and F4 90 80 80 would be
      // U+110000, one past the last code point.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The length test must come first: it keeps the reads of the second and later bytes inside the
    // text when a sequence is cut short, such as a lone C3 at the end.
    if (i + length > n || s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!isContinuation(s[i + k])) return false;
    }
    i += length;
  }
  return true;
}

std::optional<unsigned> hex4(std::string_view s) {
  unsigned v = 0;
  if (s.size() < 4) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
  // from_chars stops quietly at the first character that is not a hex digit, so "00g1" parses as 0
  // with end after two characters; comparing end refuses it.
  if (ec != std::errc() || end != s.data() + 4) return std::nullopt;
  return v;
}

// The raw text of a string (between its quotes) pairs every surrogate escape.
bool surrogatesPaired(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    if (i + 1 >= raw.size() || raw[i + 1] != 'u') {
      ++i;  // a one-letter escape, whatever its letter
      continue;
    }
    const auto unit = hex4(raw.substr(i + 2));
    if (!unit) return false;
    i += 5;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (raw.substr(i + 1, 2) != "\\u") return false;
      const auto next = hex4(raw.substr(i + 3));
      if (!next || *next < 0xDC00 || *next > 0xDFFF) return false;
      i += 6;
    }
  }
  return true;
}

}  // namespace

// Recursive descent over one text. text_ and reader_ cover the same characters, so reader offsets
// can cut raw slices out of text_; the text must outlive the builder.
class JsonTreeBuilder {
 public:
  explicit JsonTreeBuilder(std::string_view text) : text_(text), reader_(text) {}

  bool read(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return reader_.fail();
    switch (reader_.peek()) {
      case JsonReader::Kind::Object:
        return readObject(out, depth);
      case JsonReader::Kind::Array:
        return readArray(out, depth);
      case JsonReader::Kind::String:
        out.kind_ = JsonValue::Kind::String;
        return readString(out.text_);
      case JsonReader::Kind::Number: {
        out.kind_ = JsonValue::Kind::Number;
        const std::size_t start = reader_.offset();
        std::int64_t v = 0;
        const auto number = reader_.readNumber(v);
        if (number == JsonReader::Number::Invalid) return false;
        if (number == JsonReader::Number::Int64) out.int64_ = v;
        // Keeps the number's own spelling, so 1.50 comes back from compact() as 1.50 and not as
        // 1.5. int64_ stays empty unless the reader reported an Int64.
        out.text_ = text_.substr(start, reader_.offset() - start);
        return true;
      }
      case JsonReader::Kind::True:
        out.kind_ = JsonValue::Kind::Boolean;
        out.boolean_ = true;
        return reader_.readLiteral("true");
      case JsonReader::Kind::False:
        out.kind_ = JsonValue::Kind::Boolean;
        return reader_.readLiteral("false");
      case JsonReader::Kind::Null:
        out.kind_ = JsonValue::Kind::Null;
        return reader_.readLiteral("null");
      case JsonReader::Kind::Invalid:
        break;
    }
    return reader_.fail();
  }

  bool atEnd() { return reader_.atEnd(); }
  bool failed() const { return reader_.failed(); }

 private:
  bool readString(std::string& out) {
    reader_.peek();  // past white space, onto the opening quote
    const std::size_t start = reader_.offset();
    if (!reader_.readString(&out)) return false;
    // Checks the raw slice because the decoded text no longer shows how a character was escaped.
    // For "ab" at offset 0 the reader ends at 4, so the slice starts at 1 and is 4 - 0 - 2 = 2
    // characters long, without the quotes.
    return surrogatesPaired(text_.substr(start + 1, reader_.offset() - start - 2)) ||
           reader_.fail();
  }

  bool readObject(JsonValue& out, int depth) {
    out.kind_ = JsonValue::Kind::Object;
    reader_.consume('{');
    if (reader_.consume('}')) return true;
    do {
      std::string key;
      // Reached again after each comma, so a key must follow and {"a":1,} is refused. Repeated
      // keys are all kept, in the order of the text.
      if (reader_.peek() != JsonReader::Kind::String || !readString(key)) return reader_.fail();
      if (!reader_.consume(':')) return reader_.fail();
      JsonValue value;
      if (!read(value, depth + 1)) return false;
      out.members_.emplace_back(std::move(key), std::move(value));
    } while (reader_.consume(','));
    return reader_.consume('}') || reader_.fail();
  }

  bool readArray(JsonValue& out, int depth) {
    out.kind_ = JsonValue::Kind::Array;
    reader_.consume('[');
    if (reader_.consume(']')) return true;
    do {
      JsonValue value;
      if (!read(value, depth + 1)) return false;
      out.items_.push_back(std::move(value));
    } while (reader_.consume(','));
    return reader_.consume(']') || reader_.fail();
  }

  std::string_view text_;
  JsonReader reader_;
};

// A linear scan in text order, which is what makes the first of several equal keys win. Other
// kinds have no members, so they need no check of their own.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& [name, value] : members_) {
    if (name == key) return &value;
  }
  return nullptr;
}

const JsonValue* JsonValue::at(std::size_t index) const {
  return kind_ == Kind::Array && index < items_.size() ? &items_[index] : nullptr;
}

// One shared value stands for everything missing, so operator[] can return a reference that stays
// valid. Its kind is Null and isNull() is true for it; only present() tells it from a null written
// in the text.
const JsonValue& JsonValue::absent() {
  static const JsonValue missing = [] {
    JsonValue v;
    v.present_ = false;
    return v;
  }();
  return missing;
}

const JsonValue& JsonValue::operator[](std::string_view key) const {
  const JsonValue* v = find(key);
  return v ? *v : absent();
}

const JsonValue& JsonValue::operator[](std::size_t index) const {
  const JsonValue* v = at(index);
  return v ? *v : absent();
}

std::optional<std::string_view> JsonValue::string() const {
  if (kind_ != Kind::String) return std::nullopt;
  return text_;
}

std::optional<bool> JsonValue::boolean() const {
  if (kind_ != Kind::Boolean) return std::nullopt;
  return boolean_;
}

std::optional<std::int64_t> JsonValue::int64() const { return int64_; }

std::optional<double> JsonValue::number() const {
  if (kind_ != Kind::Number) return std::nullopt;
  // Converts on demand and may round: 9007199254740993 becomes 9007199254740992 here, while
  // int64() keeps it exact.
  return std::strtod(text_.c_str(), nullptr);
}

std::string JsonValue::compact() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return boolean_ ? "true" : "false";
    case Kind::Number:
      return text_;
    case Kind::String: {
      std::string out;
      JsonWriter(out).string(text_);
      return out;
    }
    case Kind::Array: {
      std::string out = "[";
      for (const auto& item : items_) {
        // Every item writes at least one character, so a size above 1 means that something already
        // follows the bracket. With [1,2] the size is 1 before the first item, hence no comma, and
        // 2 before the second.
        if (out.size() > 1) out += ',';
        out += item.compact();
      }
      return out + ']';
    }
    case Kind::Object: {
      std::string out = "{";
      for (const auto& [name, value] : members_) {
        if (out.size() > 1) out += ',';
        JsonWriter(out).string(name);
        out += ':';
        out += value.compact();
      }
      return out + '}';
    }
  }
  return {};
}

std::optional<JsonValue> parseJson(std::string_view text) {
  if (!validUtf8(text)) return std::nullopt;
  JsonTreeBuilder builder(text);
  JsonValue value;
  // Requiring the end after one value refuses a text such as {} {}, which parseJsonSequence()
  // takes as two values.
  if (!builder.read(value, 0) || !builder.atEnd()) return std::nullopt;
  return value;
}

std::optional<std::vector<JsonValue>> parseJsonSequence(std::string_view text) {
  if (!validUtf8(text)) return std::nullopt;
  JsonTreeBuilder builder(text);
  std::vector<JsonValue> values;
  while (!builder.atEnd()) {
    // The value is built in place. Nested items go into vectors of their own, so the reference
    // from emplace_back() stays valid during the read.
    if (builder.failed() || !builder.read(values.emplace_back(), 0)) return std::nullopt;
  }
  if (builder.failed()) return std::nullopt;
  return values;
}

}  // namespace kestrune::testing
