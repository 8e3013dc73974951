#pragma once
#include <charconv>
#include <concepts>
#include <string>

namespace kestrune {

// Appends an integer in decimal ("-" before a negative one) without a temporary string.
template <std::integral T>
  requires(!std::same_as<T, bool>)
void appendInt(std::string& out, T value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace kestrune
