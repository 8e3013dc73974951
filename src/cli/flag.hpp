#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace kestrune {

// Reads an unsigned 64-bit number: decimal, or base 16, 8 or 2 after 0x, 0o (or a leading 0) or
// 0b. A sign, an empty text or anything else is an error.
Result<std::uint64_t> parseUnsigned(std::string_view text);

// Reads 1, t, T, true, TRUE, True and 0, f, F, false, FALSE, False.
Result<bool> parseBool(std::string_view text);

// One command-line flag bound to a program variable.
struct Flag {
  using Target = std::variant<std::string*, bool*, std::uint64_t*>;

  std::string name;    // long name, without the leading "--"
  char shorthand = 0;  // 0 when the flag has none
  std::string usage;   // help text
  Target target;
  bool* changed = nullptr;  // set when the flag is given on the command line

  // A boolean flag stands alone or takes "=value"; the others need a value.
  bool takesValue() const { return !std::holds_alternative<bool*>(target); }
  // The value type shown in help: "string", "uint", or nothing for a boolean.
  std::string_view typeName() const;
  // Reads text into the bound variable; the error is the reason the text was refused.
  Result<void> set(std::string_view text) const;
  // Sets a boolean flag given by its bare name.
  void setTrue() const;
};

}  // namespace kestrune
