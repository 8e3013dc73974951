#pragma once
#include <cctype>
#include <cstring>
#include <string>

namespace kestrune {

// The system's text for an errno value, lower-cased at the start as it reads after a colon:
// "open kestrune.state: permission denied".
inline std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace kestrune
