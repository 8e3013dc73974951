/*
 * Reads a date-time text in one left-to-right pass and turns it into seconds, nanoseconds and a
 * zone. A single cursor moves through the text; the helpers that match digits and punctuation
 * advance it and, on a mismatch, leave it there with a message, from which the error is built.
 * Ranges of the date and time fields are checked only once the whole text has matched; then the
 * calendar date becomes a day count and the offset is taken off to reach UTC.
 */
#include "util/rfc3339.hpp"

#include <cstdint>

#include "util/quote.hpp"

namespace kestrune {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end: January and February belong to
  // the year before. 1970-01-01 becomes year 1969, era 4, year-of-era 369, day 306, and 4 * 146097
  // + 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned daysInMonth(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

class Parser {
 public:
  Parser(std::string_view s, Rfc3339Form form) : s_(s), lenient_(form == Rfc3339Form::Lenient) {}

  Result<TimeValue> parse() {
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year, "year") || !expect('-') || !digits(2, month, "month") || !expect('-') ||
        !digits(2, day, "day") || !separator() || !digits(2, hour, "hour") || !expect(':') ||
        !digits(2, minute, "minute") || !expect(':') || !digits(2, second, "second")) {
      return failure();
    }
    std::int32_t nanos = 0;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      const std::size_t start = pos_;
      std::int32_t scale = 100000000;
      while (pos_ < s_.size() && isDigit(s_[pos_])) {
        // The tenth digit and later ones add nothing, as scale has reached 0 by then; ".5" gives
        // 500000000.
        nanos += (s_[pos_] - '0') * scale;
        scale /= 10;
        ++pos_;
      }
      if (pos_ == start) return failAt("expected digits after \".\"");
    }
    TimeValue t;
    std::int64_t offset = 0;
    if (pos_ < s_.size() && (s_[pos_] == 'Z' || (lenient_ && s_[pos_] == 'z'))) {
      ++pos_;
      t.zone = ZoneKind::Utc;
    } else if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      const bool negative = s_[pos_++] == '-';
      std::int64_t oh = 0, om = 0;
      if (!digits(2, oh, "zone hour") || !expect(':') || !digits(2, om, "zone minute")) {
        return failure();
      }
      if (oh > 23 || om > 59) return fail(prefix() + "zone offset out of range");
      offset = (oh * 60 + om) * (negative ? -1 : 1);
      t.zone = ZoneKind::Fixed;
      // At most 23 * 60 + 59 = 1439 either way, so the cast loses nothing.
      t.offset_minutes = static_cast<std::int16_t>(offset);
    } else {
      return failAt("expected \"Z\" or a zone offset");
    }
    if (pos_ != s_.size()) return failAt("extra text after the zone");

    // The month goes first, since daysInMonth uses it as an array index.
    if (month < 1 || month > 12) return fail(prefix() + "month out of range");
    if (day < 1 || day > daysInMonth(year, static_cast<unsigned>(month))) {
      return fail(prefix() + "day out of range");
    }
    if (hour > 23) return fail(prefix() + "hour out of range");
    if (minute > 59) return fail(prefix() + "minute out of range");
    const bool leap = lenient_ && second == 60;
    if (second > 59 && !leap) return fail(prefix() + "second out of range");

    const std::int64_t days =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // 10:15:30+02:00 is 08:15:30 UTC, so the offset is subtracted.
    t.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset * 60;
    t.nanos = nanos;
    if (leap) {
      // Second 60 has landed on the next minute's start; one back gives :59, and a written
      // fraction is replaced.
      t.unix_seconds -= 1;
      t.nanos = 999'999'999;
    }
    return t;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // On failure pos_ stays at the first byte that did not fit, which the error reports: "2021-1x"
  // stops at byte 6.
  bool digits(std::size_t n, std::int64_t& value, const char* what) {
    value = 0;
    for (std::size_t k = 0; k < n; ++k, ++pos_) {
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) {
        problem_ = "expected " + std::to_string(n) + " digits for " + what;
        return false;
      }
      value = value * 10 + (s_[pos_] - '0');
    }
    return true;
  }

  // "T" between date and time; read leniently, also "t" or a space.
  bool separator() {
    if (lenient_ && pos_ < s_.size() && (s_[pos_] == 't' || s_[pos_] == ' ')) {
      ++pos_;
      return true;
    }
    return expect('T');
  }

  bool expect(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    problem_ = std::string("expected \"") + c + "\"";
    return false;
  }

  // The value is quoted so that a hostile timestamp cannot forge log lines.
  std::string prefix() const { return "parsing time " + quoteText(s_) + ": "; }
  std::unexpected<Error> failAt(std::string problem) {
    problem_ = std::move(problem);
    return failure();
  }
  std::unexpected<Error> failure() const {
    return fail(prefix() + problem_ + " at byte " + std::to_string(pos_));
  }

  // A view of the caller's text, which must outlive the parser.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::string problem_;
  bool lenient_ = false;
};

}  // namespace

Result<TimeValue> parseRfc3339(std::string_view text, Rfc3339Form form) {
  return Parser(text, form).parse();
}

}  // namespace kestrune
