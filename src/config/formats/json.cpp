#include <simdjson.h>

#include <cstdint>
#include <string>

#include "config/formats/formats.hpp"

namespace kestrune {
namespace {

Value convert(simdjson::dom::element e) {
  using Type = simdjson::dom::element_type;
  switch (e.type()) {
    case Type::OBJECT: {
      Value t = Value::ofTable();
      simdjson::dom::object object;
      if (e.get_object().get(object)) return t;
      for (auto [key, value] : object) {
        // "key": null is left out: no source holds the key.
        if (value.is_null()) continue;
        t.table.emplace_back(std::string(key), convert(value));
      }
      return t;
    }
    case Type::ARRAY: {
      Value l = Value::ofList({});
      simdjson::dom::array array;
      if (e.get_array().get(array)) return l;
      for (auto item : array) l.list.push_back(convert(item));
      return l;
    }
    case Type::INT64:
      return Value::ofInteger(e.get_int64().value_unsafe());
    // Beyond the signed range a whole number keeps its magnitude as a double and its digits as
    // text.
    case Type::UINT64: {
      const std::uint64_t n = e.get_uint64().value_unsafe();
      Value v = Value::ofFloat(static_cast<double>(n));
      v.text = std::to_string(n);
      return v;
    }
    case Type::DOUBLE:
      return Value::ofFloat(e.get_double().value_unsafe());
    case Type::STRING:
      return Value::ofText(std::string(e.get_string().value_unsafe()));
    case Type::BOOL:
      return Value::ofBoolean(e.get_bool().value_unsafe());
    case Type::NULL_VALUE:
      return Value{};
  }
  return Value{};
}

}  // namespace

Result<Value> parseJsonConfig(std::string_view bytes) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(bytes);
  simdjson::dom::element root;
  if (auto error = parser.parse(padded).get(root); error)
    return fail(simdjson::error_message(error));
  if (!root.is_object()) return fail("the top level of a JSON configuration must be an object");
  return convert(root);
}

}  // namespace kestrune
