#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

// Which kind of source a value came from; the boolean reading of numbers depends on it.
enum class ValueOrigin : std::uint8_t { Other, Yaml, Hcl };

// A configuration value as a file reader, the environment or a default gives it.
struct Value {
  enum class Kind : std::uint8_t { Null, Text, Integer, Float, Boolean, List, Table };

  Kind kind = Kind::Null;
  ValueOrigin origin = ValueOrigin::Other;
  std::string text;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> table;  // in file order

  static Value ofText(std::string v) {
    Value x;
    x.kind = Kind::Text;
    x.text = std::move(v);
    return x;
  }
  static Value ofInteger(std::int64_t v) {
    Value x;
    x.kind = Kind::Integer;
    x.integer = v;
    return x;
  }
  static Value ofFloat(double v) {
    Value x;
    x.kind = Kind::Float;
    x.number = v;
    return x;
  }
  static Value ofBoolean(bool v) {
    Value x;
    x.kind = Kind::Boolean;
    x.boolean = v;
    return x;
  }
  static Value ofList(std::vector<Value> v) {
    Value x;
    x.kind = Kind::List;
    x.list = std::move(v);
    return x;
  }
  static Value ofTable() {
    Value x;
    x.kind = Kind::Table;
    return x;
  }
};

}  // namespace kestrune
