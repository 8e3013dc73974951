#include "render/console_link.hpp"

#include <array>

#include "render/console_addresses.hpp"
#include "util/path_join.hpp"

namespace kestrune {
namespace {

// RFC 3986 path characters: unreserved, sub-delims, ":", "@" and the "/" separator.
constexpr std::array<bool, 256> kPathChar = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (const char c : std::string_view("-._~!$&'()*+,;=:@/"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}();

void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t i = 0;
  while (i < path.size()) {
    // Runs of path characters, usually the whole id, are copied in one piece.
    std::size_t end = i;
    while (end < path.size() && kPathChar[static_cast<unsigned char>(path[end])]) ++end;
    out.append(path.data() + i, end - i);
    if (end == path.size()) return;
    const auto c = static_cast<unsigned char>(path[end]);
    const char escaped[] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escaped, 3);
    i = end + 1;
  }
}

// An id that is one plain segment joins without cleaning.
bool isPlainSegment(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos;
}

// ConsoleURI cut once into what every link shares.
struct ConsoleParts {
  std::string_view origin;  // scheme "://" authority
  std::string events_path;  // clean join of the console path and EventPath
  std::string prefix;       // scheme "://" authority, the escaped events path and "/"
  std::string_view tail;    // "?query" and/or "#fragment", if any
};

ConsoleParts splitConsoleURI() {
  constexpr std::string_view uri = ConsoleURI;
  const std::size_t authority = uri.find("://") + 3;
  const std::size_t path = uri.find_first_of("/?#", authority);
  const std::size_t tail = uri.find_first_of("?#", authority);
  const std::string_view base_path = path == std::string_view::npos || path == tail
                                         ? std::string_view{}
                                         : uri.substr(path, tail - path);
  ConsoleParts parts;
  parts.events_path = cleanJoin({"/", base_path, EventPath});
  parts.origin = uri.substr(0, path == std::string_view::npos ? uri.size() : path);
  parts.prefix = parts.origin;
  appendEscapedPath(parts.prefix, parts.events_path);
  if (parts.events_path.back() != '/') parts.prefix += '/';
  parts.tail = tail == std::string_view::npos ? std::string_view{} : uri.substr(tail);
  return parts;
}

const ConsoleParts& consoleParts() {
  static const ConsoleParts parts = splitConsoleURI();
  return parts;
}

}  // namespace

void appendConsoleLink(std::string& out, std::string_view id) {
  const ConsoleParts& parts = consoleParts();
  if (isPlainSegment(id)) {
    out.append(parts.prefix);
    appendEscapedPath(out, id);
  } else {
    out.append(parts.origin);
    appendEscapedPath(out, cleanJoin({parts.events_path, id}));
  }
  out.append(parts.tail);
}

std::string consoleLink(std::string_view id) {
  std::string out;
  out.reserve(64 + id.size());
  appendConsoleLink(out, id);
  return out;
}

}  // namespace kestrune
