/*
 * Repairs the text in one pass from left to right, where the helpers report how far they got and
 * the main loop goes on from there. repairJson hands string bodies to copyString and measures
 * number-like runs with numberLength, then lets representable decide whether the digits can stay.
 * Other bytes outside strings are copied one at a time.
 */
#include "api/json_repair.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "util/utf8.hpp"

namespace kestrune {
namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number grammar match at in[i], or 0 when the text there is not one.
std::size_t numberLength(std::string_view in, std::size_t i) {
  std::size_t j = i;
  const std::size_t n = in.size();
  if (j < n && in[j] == '-') ++j;
  if (j >= n || !isDigit(in[j])) return 0;
  // A leading zero ends the integer part: for "012" the match is "0" alone, and the caller then
  // copies "12" as a second number, so the text stays malformed.
  if (in[j] == '0') {
    ++j;
  } else {
    while (j < n && isDigit(in[j])) ++j;
  }
  if (j < n && in[j] == '.') {
    if (++j >= n || !isDigit(in[j])) return 0;
    while (j < n && isDigit(in[j])) ++j;
  }
  if (j < n && (in[j] == 'e' || in[j] == 'E')) {
    ++j;
    if (j < n && (in[j] == '+' || in[j] == '-')) ++j;
    if (j >= n || !isDigit(in[j])) return 0;
    while (j < n && isDigit(in[j])) ++j;
  }
  return j - i;
}

// Whole numbers are tried as signed, then as unsigned: 18446744073709551615 passes and
// 18446744073709551616 does not. The unsigned parse takes no minus sign, so -9223372036854775809
// fails both.
bool representable(std::string_view num) {
  const char* first = num.data();
  const char* last = first + num.size();
  if (num.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t s;
    if (std::from_chars(first, last, s).ec == std::errc()) return true;
    std::uint64_t u;
    return std::from_chars(first, last, u).ec == std::errc();
  }
  double d;
  return std::from_chars(first, last, d).ec == std::errc();
}

// Copies the string body starting after its opening quote; returns the index after the closing
// quote (or the end of input).
std::size_t copyString(std::string_view in, std::size_t i, std::string& out) {
  const std::size_t n = in.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '"') {
      out.push_back('"');
      return i + 1;
    }
    if (c == '\\') {
      const long unit = unicodeEscapeAt(in, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = unicodeEscapeAt(in, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(in.substr(i, 12));
          i += 12;
        } else {
          out.append(kReplacementEscape);
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out.append(kReplacementEscape);
        i += 6;
      } else {
        const std::size_t len = i + 1 < n ? 2 : 1;  // keeps \" from ending the string
        out.append(in.substr(i, len));
        i += len;
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(in, i);
    if (len == 0) {
      out.append(kReplacementUtf8);
      // Stepping by one byte lets a valid character right behind the bad byte still be recognized.
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return i;
}

}  // namespace

void repairJson(std::string_view in, std::string& out) {
  // The input must not view this string's own buffer, which is emptied before the first read.
  out.clear();
  out.reserve(in.size() + in.size() / 8);
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const char c = in[i];
    if (c == '"') {
      out.push_back('"');
      i = copyString(in, i + 1, out);
    } else if (c == '-' || isDigit(c)) {
      const std::size_t len = numberLength(in, i);
      if (len == 0) {
        // Malformed: copy the whole run so it stays an error and is scanned only once.
        const std::size_t end = in.find_first_not_of("0123456789+-.eE", i);
        const std::size_t stop = end == std::string_view::npos ? n : end;
        out.append(in.substr(i, stop - i));
        i = stop;
        continue;
      }
      const std::string_view num = in.substr(i, len);
      out.append(representable(num) ? num : std::string_view("0.5"));
      i += len;
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

}  // namespace kestrune
