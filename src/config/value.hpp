#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

// Which kind of source a value came from; the boolean reading of numbers depends on it.
enum class ValueOrigin : std::uint8_t { Other, Yaml, Hcl };

struct TableEntry;  // a key and its Value, complete below

// A configuration value as a file reader, the environment or a default gives it. File readers
// leave out keys without a value (Null), so that the next source applies.
struct Value {
  enum class Kind : std::uint8_t { Null, Text, Integer, Float, Boolean, List, Table };

  Kind kind = Kind::Null;
  ValueOrigin origin = ValueOrigin::Other;
  std::uint32_t line = 0;  // the line of the file it was written on, from 1; 0 when unknown
  std::string text;        // Text; for a Float, the digits of a whole number beyond 64 bits, if any
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::vector<Value> list;
  std::vector<TableEntry> table;  // in file order

  static Value ofText(std::string v);
  static Value ofInteger(std::int64_t v);
  static Value ofFloat(double v);
  static Value ofBoolean(bool v);
  static Value ofList(std::vector<Value> v);
  static Value ofTable();
  Value&& atLine(int n) && {
    line = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    return std::move(*this);
  }
};

// A named struct rather than std::pair: a pair may not hold the still incomplete Value.
struct TableEntry {
  std::string first;  // the key as written
  Value second;
};

inline Value Value::ofText(std::string v) {
  Value x;
  x.kind = Kind::Text;
  x.text = std::move(v);
  return x;
}
inline Value Value::ofInteger(std::int64_t v) {
  Value x;
  x.kind = Kind::Integer;
  x.integer = v;
  return x;
}
inline Value Value::ofFloat(double v) {
  Value x;
  x.kind = Kind::Float;
  x.number = v;
  return x;
}
inline Value Value::ofBoolean(bool v) {
  Value x;
  x.kind = Kind::Boolean;
  x.boolean = v;
  return x;
}
inline Value Value::ofList(std::vector<Value> v) {
  Value x;
  x.kind = Kind::List;
  x.list = std::move(v);
  return x;
}
inline Value Value::ofTable() {
  Value x;
  x.kind = Kind::Table;
  return x;
}

}  // namespace kestrune
