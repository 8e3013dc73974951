/*
 * Turns points in time into text, appended to a string the caller owns. The formatters that take a
 * time value first settle the offset to show it in, let toCivil shift the seconds by it and split
 * them into calendar fields, then write these out piece by piece. For a local zone the offset is
 * looked up for that very instant, not read from the value. The monotonic suffix works from a
 * duration alone, and the string-returning functions wrap the appending ones.
 */
#include "util/time_format.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "util/append_int.hpp"
#include "util/local_zone.hpp"

namespace kestrune {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  int offset_minutes;
};

// About +-34,000 years: far beyond any real date, small enough that no arithmetic below overflows.
constexpr std::int64_t kSecondsLimit = std::int64_t{1} << 40;

// Rounds toward negative infinity, where plain division would truncate: -1 / 86400 gives -1 here,
// not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

Civil toCivil(std::int64_t unix_seconds, int offset_minutes) {
  unix_seconds = std::clamp(unix_seconds, -kSecondsLimit, kSecondsLimit);
  const std::int64_t local = unix_seconds + std::int64_t{offset_minutes} * 60;
  const std::int64_t days = floorDiv(local, 86400);
  // Between 0 and 86399 thanks to the floor: -1 in UTC is day -1, second 86399, or 1969-12-31
  // 23:59:59.
  const std::int64_t secs = local - days * 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(secs / 3600),
               static_cast<unsigned>(secs / 60 % 60),
               static_cast<unsigned>(secs % 60),
               offset_minutes};
}

// Fills from the right with leading zeros, 7 at width 2 giving "07". Digits beyond width are lost,
// and width must not exceed the 10 bytes of buf.
void appendDigits(std::string& out, unsigned v, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<std::size_t>(width));
}

void appendYear(std::string& out, std::int64_t year) {
  // A negative year must not reach the unsigned cast; years outside this range go through
  // appendInt instead.
  if (year >= 0 && year <= 9999) return appendDigits(out, static_cast<unsigned>(year), 4);
  appendInt(out, year);
}

// "2006-01-02" + sep + "15:04:05"
void appendDateTime(std::string& out, const Civil& c, char sep) {
  appendYear(out, c.year);
  out.push_back('-');
  appendDigits(out, c.month, 2);
  out.push_back('-');
  appendDigits(out, c.day, 2);
  out.push_back(sep);
  appendDigits(out, c.hour, 2);
  out.push_back(':');
  appendDigits(out, c.minute, 2);
  out.push_back(':');
  appendDigits(out, c.second, 2);
}

void appendOffset(std::string& out, int offset_minutes, bool colon) {
  // The sign comes from the whole offset, so -30 keeps its minus though its hour is 0: "-00:30".
  out.push_back(offset_minutes < 0 ? '-' : '+');
  const unsigned m = static_cast<unsigned>(offset_minutes < 0 ? -offset_minutes : offset_minutes);
  appendDigits(out, m / 60, 2);
  if (colon) out.push_back(':');
  appendDigits(out, m % 60, 2);
}

LocalZoneInfo zoneOf(const TimeValue& t) {
  switch (t.zone) {
    case ZoneKind::Utc:
      return {0, "UTC"};
    case ZoneKind::Local:
      return localZoneAt(t.unix_seconds);
    case ZoneKind::Fixed:
      break;
  }
  // The empty abbreviation makes appendTimeText repeat the offset in its place.
  return {t.offset_minutes, {}};
}

}  // namespace

void appendRfc3339(std::string& out, const TimeValue& t) {
  const int offset = t.zone == ZoneKind::Utc     ? 0
                     : t.zone == ZoneKind::Fixed ? t.offset_minutes
                                                 : localZoneAt(t.unix_seconds).offset_minutes;
  appendDateTime(out, toCivil(t.unix_seconds, offset), 'T');
  // Decided by the offset, not the kind: a fixed or local zone at zero also ends in "Z".
  if (offset == 0) {
    out.push_back('Z');
  } else {
    appendOffset(out, offset, true);
  }
}

void appendTimeText(std::string& out, const TimeValue& t) {
  const LocalZoneInfo zone = zoneOf(t);
  appendDateTime(out, toCivil(t.unix_seconds, zone.offset_minutes), ' ');
  // The guard also keeps the loop below finite, as 0 % 10 stays 0. 5000000 is cut to 5 at width 3,
  // giving ".005".
  if (t.nanos > 0) {
    unsigned frac = static_cast<unsigned>(t.nanos);
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out.push_back('.');
    appendDigits(out, frac, width);
  }
  out.push_back(' ');
  appendOffset(out, zone.offset_minutes, false);
  out.push_back(' ');
  if (zone.abbreviation.empty()) {
    appendOffset(out, zone.offset_minutes, false);
  } else {
    out.append(zone.abbreviation);
  }
}

void appendMonotonicSuffix(std::string& out, std::chrono::nanoseconds since_start) {
  std::int64_t ns = since_start.count();
  out.append(" m=");
  out.push_back(ns < 0 ? '-' : '+');
  // Negated as unsigned, since the most negative count has no positive counterpart in int64.
  const std::uint64_t abs_ns =
      ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  appendInt(out, abs_ns / 1'000'000'000);
  out.push_back('.');
  appendDigits(out, static_cast<unsigned>(abs_ns % 1'000'000'000), 9);
}

void appendStamp(std::string& out, const TimeValue& t) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = toCivil(t.unix_seconds, zoneOf(t).offset_minutes);
  out.append(kMonths[c.month - 1]);
  out.push_back(' ');
  if (c.day < 10) out.push_back(' ');
  appendDigits(out, c.day, c.day < 10 ? 1 : 2);
  out.push_back(' ');
  appendDigits(out, c.hour, 2);
  out.push_back(':');
  appendDigits(out, c.minute, 2);
  out.push_back(':');
  appendDigits(out, c.second, 2);
}

std::string rfc3339(const TimeValue& t) {
  std::string s;
  appendRfc3339(s, t);
  return s;
}

std::string timeText(const TimeValue& t) {
  std::string s;
  appendTimeText(s, t);
  return s;
}

}  // namespace kestrune
