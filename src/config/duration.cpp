/*
 * Turns text into a signed 64-bit count of nanoseconds plus a flag telling whether a unit was
 * written, and later applies a caller's unit to plain numbers. readDurationText sends both forms
 * through parseWithUnits, which adds up number and unit pairs. For a plain number the stored count
 * is really a multiplier, and it becomes a time in namedDuration or waitFromSetting. Those two
 * differ only on overflow: the first gives nullopt, the second the nearest limit.
 */
#include "config/duration.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace kestrune {
namespace {

constexpr std::uint64_t kNs = 1, kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kM = 60 * kS,
                        kH = 60 * kM;
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative count

std::optional<std::uint64_t> unitScale(std::string_view u) {
  if (u == "ns") return kNs;
  // Microseconds have three spellings: plain "us", the micro sign U+00B5 and the Greek letter mu
  // U+03BC, the last two as UTF-8 bytes.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kS;
  if (u == "m") return kM;
  if (u == "h") return kH;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nullopt when their value exceeds 2^63.
std::optional<std::uint64_t> leadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checked before multiplying, so x * 10 plus a digit cannot wrap 64 bits. 922337203685477580
    // still passes, and a following 8 gives exactly 2^63, which is needed for the most negative
    // duration.
    if (x > (kLimit - 1) / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes leading fraction digits; digits past what 64 bits can hold are dropped, not refused.
std::uint64_t leadingFraction(std::string_view& s, double& scale) {
  std::uint64_t x = 0;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Digits that no longer fit are still consumed; otherwise they would be left in front of the
    // unit and spoil its lookup.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows only with digits that were kept, so x / scale remains the value of the fraction.
    scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

// "[-+]?([0-9]*(\.[0-9]*)?[a-zµμ]+)+", or "0"; exact integer arithmetic, fractions cut off.
std::optional<std::int64_t> parseWithUnits(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return std::nullopt;
    const std::size_t before = s.size();
    auto whole = leadingInt(s);
    if (!whole) return std::nullopt;
    const bool pre = before != s.size();
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      frac = leadingFraction(s, scale);
      post = at != s.size();
    }
    // One side of the dot may be empty, not both: "1.h" and ".5h" are read, ".h" is refused.
    if (!pre && !post) return std::nullopt;
    // The unit runs up to the next digit or dot, which splits "1h30m" into two pairs. A sign in
    // the middle, as in "1h-30m", becomes part of the unit "h-" and is refused.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    auto unit = unitScale(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);
    // Dividing the limit first keeps the multiplication below from wrapping.
    if (*whole > kLimit / *unit) return std::nullopt;
    std::uint64_t v = *whole * *unit;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, so 5 * (3600000000000 / 10) adds 1800000000000 ns, half
      // an hour. The cast drops what is left below one nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  // Negating in unsigned arithmetic lets a total of 2^63 become the smallest int64; a positive
  // total must stay one below that.
  if (negative) return static_cast<std::int64_t>(0 - total);
  if (total > kLimit - 1) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

}  // namespace

std::optional<DurationSetting> readDurationText(std::string_view text) {
  const bool has_unit = text.find_first_of("nsumh") != std::string_view::npos ||
                        text.find("\xC2\xB5") != std::string_view::npos;
  if (has_unit) {
    auto ns = parseWithUnits(text);
    if (!ns) return std::nullopt;
    return DurationSetting{std::chrono::nanoseconds(*ns), true};
  }
  // A plain number counts nanoseconds; a fraction is cut off.
  auto ns = parseWithUnits(std::string(text) + "ns");
  // Empty text ends here too, since "ns" alone has no number.
  if (!ns) return std::nullopt;
  return DurationSetting{std::chrono::nanoseconds(*ns), false};
}

DurationSetting parseDurationText(std::string_view text) {
  return readDurationText(text).value_or(DurationSetting{});
}

std::optional<std::chrono::nanoseconds> namedDuration(DurationSetting setting,
                                                      std::chrono::nanoseconds unit) {
  if (setting.has_unit) return setting.value;
  std::int64_t product = 0;
  // The setting 15 with a unit of one minute gives 15 * 60000000000 ns, or 15 minutes.
  if (__builtin_mul_overflow(setting.value.count(), unit.count(), &product)) return std::nullopt;
  return std::chrono::nanoseconds(product);
}

std::chrono::nanoseconds waitFromSetting(DurationSetting setting, std::chrono::nanoseconds unit) {
  if (setting.has_unit) return setting.value;
  const std::int64_t n = setting.value.count();
  const std::int64_t u = unit.count();
  std::int64_t product = 0;
  if (__builtin_mul_overflow(n, u, &product)) {
    // The product has wrapped by now, so its sign comes from the operands. Neither can be zero
    // here, because a product with zero does not overflow.
    const bool negative = (n < 0) != (u < 0);
    return std::chrono::nanoseconds(negative ? std::numeric_limits<std::int64_t>::min()
                                             : std::numeric_limits<std::int64_t>::max());
  }
  return std::chrono::nanoseconds(product);
}

}  // namespace kestrune
