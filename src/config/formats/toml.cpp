/*
 * Parses TOML with toml++ and copies the library's tree into a Value tree. convertAt() builds the
 * value for a node and convert() adds the source line, the two calling each other for nested
 * arrays and tables. parseTomlConfig turns the exceptions of both steps into returned errors.
 */
#include <toml++/toml.h>

#include <sstream>
#include <string>

#include "config/formats/formats.hpp"

namespace kestrune {
namespace {

Value convert(const toml::node& n);

Value convertTable(const toml::table& table) {
  Value t = Value::ofTable();
  for (auto&& [key, value] : table) t.table.emplace_back(std::string(key.str()), convert(value));
  return t;
}

// Relies on toml++'s stream operators for dates and times, so no field is formatted here.
template <class T>
std::string printed(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// The as_...() casts give null for a node of another type; each is dereferenced only under the
// case that matches it.
Value convertAt(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return convertTable(*n.as_table());
    case toml::node_type::array: {
      Value l = Value::ofList({});
      for (const auto& item : *n.as_array()) l.list.push_back(convert(item));
      return l;
    }
    case toml::node_type::string:
      return Value::ofText(std::string(n.as_string()->get()));
    case toml::node_type::integer:
      return Value::ofInteger(n.as_integer()->get());
    case toml::node_type::floating_point:
      return Value::ofFloat(n.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value::ofBoolean(n.as_boolean()->get());
    // Dates and times are kept as the text they were written as.
    case toml::node_type::date:
      return Value::ofText(printed(n.as_date()->get()));
    case toml::node_type::time:
      return Value::ofText(printed(n.as_time()->get()));
    case toml::node_type::date_time:
      return Value::ofText(printed(n.as_date_time()->get()));
    default:
      return Value{};
  }
}

Value convert(const toml::node& n) {
  return convertAt(n).atLine(static_cast<int>(n.source().begin.line));
}

}  // namespace

Result<Value> parseTomlConfig(std::string_view bytes) {
  try {
    const toml::table root = toml::parse(bytes);
    // The root bypasses convert() and so gets no line here, while its entries do.
    return convertTable(root);
  } catch (const toml::parse_error& e) {
    // This handler must stay ahead of the std::exception one: parse_error derives from it, and the
    // general handler would lose the position.
    const auto& at = e.source().begin;
    return fail("line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
                std::string(e.description()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kestrune
