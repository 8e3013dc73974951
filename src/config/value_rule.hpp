#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune {

// What a key's value must read as, declared beside the key in the key table and checked at start
// so that a value that does not read as its type is refused rather than read as 0 or empty.
struct ValueRule {
  enum class Type : std::uint8_t { Any, Integer, Duration, Boolean, Choice };
  Type type = Type::Any;
  // Integer: the bounds of the value. Duration: the bounds in nanoseconds of what it names.
  std::int64_t min = 0;
  std::int64_t max = 0;
  // Duration: what a plain number counts (sleep: seconds, subminutes: minutes).
  std::chrono::nanoseconds unit{0};
  // Choice: the texts accepted, exactly as written; "" accepts an empty value.
  std::span<const std::string_view> choices{};
  // What the operator should write instead: "write 30 or 30s".
  std::string_view hint{};
};

}  // namespace kestrune
