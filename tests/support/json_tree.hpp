#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::testing {

// One JSON value held whole, for tests that look into what an output or the simulator wrote by
// key and index. Built on the program's forward-only reader, but stricter where a receiver is:
// a text with bytes that are not UTF-8 or a \u escape of an unpaired surrogate is refused rather
// than read with U+FFFD in their place.
class JsonValue {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }

  // The member named key (the first one, as most receivers take it); nullptr when absent or when
  // this is not an object.
  const JsonValue* find(std::string_view key) const;
  // The item at index; nullptr when out of range or when this is not an array.
  const JsonValue* at(std::size_t index) const;
  // The same lookups for chains such as doc["event"]["level"].string(): what is absent reads as
  // a value that is not present(), and every lookup into it is absent too.
  const JsonValue& operator[](std::string_view key) const;
  const JsonValue& operator[](std::size_t index) const;
  bool present() const { return present_; }

  std::optional<std::string_view> string() const;
  std::optional<bool> boolean() const;
  // A number written as an integer that fits 64 bits.
  std::optional<std::int64_t> int64() const;
  std::optional<double> number() const;

  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

  // The value written again without white space; numbers keep their text.
  std::string compact() const;

 private:
  friend class JsonTreeBuilder;
  static const JsonValue& absent();

  Kind kind_ = Kind::Null;
  bool present_ = true;
  bool boolean_ = false;
  std::optional<std::int64_t> int64_;
  std::string text_;  // a string's text, or a number as written
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// One JSON text; nothing when it is not exactly one valid value.
std::optional<JsonValue> parseJson(std::string_view text);
// JSON texts one after the other, separated by white space or nothing (a Splunk HEC batch).
std::optional<std::vector<JsonValue>> parseJsonSequence(std::string_view text);

}  // namespace kestrune::testing
