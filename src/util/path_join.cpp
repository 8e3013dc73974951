/*
 * Cleans paths by their text alone, without asking the file system, so symbolic links play no
 * part. cleanJoin() puts "/" between the non-empty pieces and leaves the rest to cleanPath(),
 * which keeps a stack of segments.
 */
#include "util/path_join.hpp"

#include <vector>

namespace kestrune {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return {};
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      // In "a/../../b" the first ".." removes "a"; the second finds nothing to remove and is kept,
      // giving "../b". A rooted path drops it instead: "/../b" is "/b".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);
      }
    } else {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k) out.push_back('/');
    out.append(segments[k]);
  }
  // A relative path that cancels out, such as "a/..", becomes ".".
  if (out.empty()) return ".";
  return out;
}

std::string cleanJoin(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  for (auto p : pieces) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  return cleanPath(joined);
}

}  // namespace kestrune
