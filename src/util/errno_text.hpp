#pragma once
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace kestrune {

// A system or library error text as it reads after a colon: the start of the text and of each
// part after ": " lower-cased ("Failed to connect ...: Connection refused" becomes "failed to
// connect ...: connection refused"), while acronyms ("SSL certificate problem") and names
// ("OpenSSL/3.0.11: error:...") keep their capitals. Every error text the program builds from
// another's words goes through here.
inline std::string lowerCaseErrorText(std::string_view text) {
  std::string out(text);
  // A word with a capital past its first letter is a name ("OpenSSL/3.0.11", "IPv6") and keeps it.
  auto lowerWordAt = [&out](std::size_t i) {
    if (i + 1 >= out.size() || !std::isupper(static_cast<unsigned char>(out[i])) ||
        !std::islower(static_cast<unsigned char>(out[i + 1])))
      return;
    for (std::size_t j = i + 1; j < out.size() && out[j] != ' '; ++j) {
      if (std::isupper(static_cast<unsigned char>(out[j]))) return;
    }
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  };
  lowerWordAt(0);
  for (std::size_t i = out.find(": "); i != std::string::npos; i = out.find(": ", i + 2))
    lowerWordAt(i + 2);
  return out;
}

// The system's text for an errno value, as it reads after a colon:
// "open kestrune.state: permission denied".
inline std::string errnoText(int err) { return lowerCaseErrorText(std::strerror(err)); }

}  // namespace kestrune
