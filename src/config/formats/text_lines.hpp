#pragma once
#include <string_view>

namespace kestrune {

// Line by line over text, with "\n", "\r\n" or "\r" endings, a leading UTF-8 byte order mark
// dropped, and the line number (from 1) of the line last returned.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : rest_(text) {
    if (rest_.starts_with("\xEF\xBB\xBF")) rest_.remove_prefix(3);
  }

  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const auto end = rest_.find_first_of("\r\n");
    line = rest_.substr(0, end);
    if (end == std::string_view::npos) {
      rest_ = {};
    } else {
      const bool crlf = rest_[end] == '\r' && end + 1 < rest_.size() && rest_[end + 1] == '\n';
      rest_.remove_prefix(end + (crlf ? 2 : 1));
    }
    ++number_;
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view rest_;
  int number_ = 0;
};

inline std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace kestrune
