/*
 * Parses JSON configuration text by recursive descent into a Value tree whose root must be an
 * object. parseJsonConfig checks the encoding, then ConfigJson::read starts value(), which peeks
 * at the next token and hands objects and arrays to table() and list(); these call value() again
 * for their members. Failures inside travel up as false, and read() turns them into an Error,
 * using problem_ when a step recorded a reason and the reader's offset otherwise.
 */
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "config/formats/formats.hpp"
#include "json/json_reader.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

// Deeper nesting than this is refused: the reading below recurses once per level.
constexpr int kMaxDepth = 1024;

bool validUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8SequenceLength(bytes, i);
    // Stopping on zero also keeps the loop from standing still at i.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

class ConfigJson {
 public:
  explicit ConfigJson(std::string_view bytes) : bytes_(bytes), r_(bytes) {}

  Result<Value> read() {
    if (r_.peek() != JsonReader::Kind::Object) {
      // A top level of another kind is still read to its end, so broken text gets the syntax error
      // and `[1]` gets the message about objects.
      if (!r_.skipValue() || !r_.atEnd()) return broken();
      return fail("the top level of a JSON configuration must be an object");
    }
    Value top;
    if (!value(top, 0) || !r_.atEnd()) return broken();
    return top;
  }

 private:
  std::unexpected<Error> broken() const {
    if (!problem_.empty()) return fail(problem_);
    if (r_.offset() >= bytes_.size()) return fail("the JSON text ends early");
    return fail("invalid JSON at byte " + std::to_string(r_.offset()));
  }

  bool value(Value& out, int depth) {
    using Kind = JsonReader::Kind;
    switch (r_.peek()) {
      case Kind::Object:
        // depth counts the containers already open. The root enters with 0, so 1024 nested levels
        // pass and the 1025th is refused.
        return depth < kMaxDepth ? table(out, depth + 1) : tooDeep();
      case Kind::Array:
        return depth < kMaxDepth ? list(out, depth + 1) : tooDeep();
      case Kind::String:
        out = Value::ofText({});
        return r_.readString(&out.text);
      case Kind::Number:
        return number(out);
      case Kind::True:
        out = Value::ofBoolean(true);
        return r_.readLiteral("true");
      case Kind::False:
        out = Value::ofBoolean(false);
        return r_.readLiteral("false");
      case Kind::Null:
        out = Value{};
        return r_.readLiteral("null");
      case Kind::Invalid:
        break;
    }
    return r_.fail();
  }

  bool table(Value& out, int depth) {
    out = Value::ofTable();
    r_.consume('{');
    // The empty object is handled ahead of the loop, whose body demands a key.
    if (r_.consume('}')) return true;
    std::string key;
    do {
      if (!r_.readString(&key) || !r_.consume(':')) return r_.fail();
      Value v;
      if (!value(v, depth)) return false;
      // "key": null is left out: no source holds the key.
      if (v.kind != Value::Kind::Null) out.table.push_back({key, std::move(v)});
    } while (r_.consume(','));
    return r_.consume('}') || r_.fail();
  }

  bool list(Value& out, int depth) {
    out = Value::ofList({});
    r_.consume('[');
    if (r_.consume(']')) return true;
    do {
      Value v;
      if (!value(v, depth)) return false;
      // Unlike in table(), a null stays, so the elements after it keep their positions.
      out.list.push_back(std::move(v));
    } while (r_.consume(','));
    return r_.consume(']') || r_.fail();
  }

  bool number(Value& out) {
    const std::size_t start = r_.offset();  // peek() has passed the white space
    std::int64_t whole = 0;
    const JsonReader::Number kind = r_.readNumber(whole);
    if (kind == JsonReader::Number::Invalid) return false;
    if (kind == JsonReader::Number::Int64) {
      out = Value::ofInteger(whole);
      return true;
    }
    // The reader now stands just past the number, so the two offsets enclose its exact source
    // text.
    const std::string_view digits = bytes_.substr(start, r_.offset() - start);
    const char* first = digits.data();
    const char* last = first + digits.size();
    // Beyond the signed range a whole number keeps its magnitude as a double and its digits as
    // text.
    if (digits.find_first_of(".eE") == std::string_view::npos) {
      // 9223372036854775808, one above the signed range, still fits here; 18446744073709551616
      // does not and is refused rather than rounded.
      std::uint64_t n = 0;
      if (std::from_chars(first, last, n).ec != std::errc()) {
        return refuse("the number " + std::string(digits) + " is too large");
      }
      out = Value::ofFloat(static_cast<double>(n));
      out.text = std::string(digits);
      return true;
    }
    double d = 0;
    // from_chars reports 1e999 as out of range, so it is refused instead of becoming infinity.
    if (std::from_chars(first, last, d).ec != std::errc()) {
      return refuse("the number " + std::string(digits) + " is out of range");
    }
    out = Value::ofFloat(d);
    return true;
  }

  bool tooDeep() {
    return refuse("nesting deeper than " + std::to_string(kMaxDepth) + " at byte " +
                  std::to_string(r_.offset()));
  }

  // The reason is stored before the reader fails, because broken() looks at problem_ first.
  bool refuse(std::string problem) {
    problem_ = std::move(problem);
    return r_.fail();
  }

  // A view of the caller's bytes, which must outlive this object. number() cuts digits out of it
  // by the reader's offsets, so both must start at the same byte.
  std::string_view bytes_;
  JsonReader r_;
  std::string problem_;
};

}  // namespace

Result<Value> parseJsonConfig(std::string_view bytes) {
  // The reader would read bad bytes as U+FFFD; a configuration file is refused instead.
  if (!validUtf8(bytes)) return fail("the JSON text is not valid UTF-8");
  return ConfigJson(bytes).read();
}

}  // namespace kestrune
