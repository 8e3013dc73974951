#pragma once
#include <string_view>

namespace kestrune {

inline constexpr std::string_view kVersion = "1.2.0";

}  // namespace kestrune
