#include "config/duration.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace kestrune {
namespace {

constexpr std::int64_t kNs = 1, kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kM = 60 * kS,
                       kH = 60 * kM;

std::optional<std::int64_t> unitScale(std::string_view u) {
  if (u == "ns") return kNs;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kS;
  if (u == "m") return kM;
  if (u == "h") return kH;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "[-+]?([0-9]*(\.[0-9]*)?[a-zµμ]+)+", or "0".
std::optional<std::int64_t> parseWithUnits(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && isDigit(s[i])) {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) {
        scale /= 10;
        frac += (s[i] - '0') * scale;
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    auto unit = unitScale(s.substr(i, u - i));
    if (!unit) return std::nullopt;
    total += (whole + frac) * static_cast<long double>(*unit);
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    s.remove_prefix(u);
  }
  const auto ns = static_cast<std::int64_t>(total);
  return negative ? -ns : ns;
}

}  // namespace

DurationSetting parseDurationText(std::string_view text) {
  if (text.find_first_of("nsumh") != std::string_view::npos ||
      text.find("\xC2\xB5") != std::string_view::npos ||
      text.find("\xCE\xBC") != std::string_view::npos) {
    auto ns = parseWithUnits(text);
    return ns ? DurationSetting{std::chrono::nanoseconds(*ns), true} : DurationSetting{};
  }
  // A plain number counts nanoseconds; a fraction is cut off.
  auto ns = parseWithUnits(std::string(text) + "ns");
  return ns ? DurationSetting{std::chrono::nanoseconds(*ns), false} : DurationSetting{};
}

}  // namespace kestrune
