/*
 * Turns a level's number into fixed text by indexing one of two tables, with a fallback past their
 * end.
 */
#include "log/level.hpp"

#include <array>

namespace kestrune {
namespace {

// Order must follow Level's numbers: Warning is 3, so it reads kNames[3], "warning".
constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warning",
                                                    "info",  "debug", "trace"};
constexpr std::array<std::string_view, 7> kConsoleTexts = {"PANI", "FATA", "ERRO", "WARN",
                                                           "INFO", "DEBU", "TRAC"};

}  // namespace

std::string_view levelName(Level level) {
  const auto n = static_cast<std::uint32_t>(level);
  return n < kNames.size() ? kNames[n] : "unknown";
}

std::string_view levelConsoleText(Level level) {
  // The number is unsigned, so one upper bound check is enough: 7 already gets the fallback.
  const auto n = static_cast<std::uint32_t>(level);
  return n < kConsoleTexts.size() ? kConsoleTexts[n] : "UNKN";
}

}  // namespace kestrune
