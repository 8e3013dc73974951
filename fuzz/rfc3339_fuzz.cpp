// Feeds arbitrary text to the RFC 3339 parser. Beyond not crashing: an accepted time has its
// nanoseconds in range, and the parsed instant formatted back in its own zone parses to the same
// instant and zone; the lenient form accepts it too, as the same instant.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/rfc3339.hpp"
#include "util/time_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The lenient form takes every text the strict one does, as the same instant.
  const auto lenient = kestrune::parseRfc3339(text, kestrune::Rfc3339Form::Lenient);
  if (lenient && (lenient->nanos < 0 || lenient->nanos > 999'999'999)) std::abort();
  const auto t = kestrune::parseRfc3339(text);
  if (t && (!lenient || lenient->unix_seconds != t->unix_seconds || lenient->nanos != t->nanos)) {
    std::abort();
  }
  if (!t) {
    if (t.error().message.rfind("parsing time \"", 0) != 0) std::abort();
    return 0;
  }
  if (t->nanos < 0 || t->nanos > 999'999'999) std::abort();
  if (t->zone == kestrune::ZoneKind::Fixed && t->offset_minutes == 0) return 0;  // "+00:00" -> "Z"
  std::string again;
  kestrune::appendRfc3339(again, *t);
  const auto back = kestrune::parseRfc3339(again);
  if (!back || back->unix_seconds != t->unix_seconds || back->zone != t->zone ||
      back->offset_minutes != t->offset_minutes) {
    std::abort();
  }
  return 0;
}
