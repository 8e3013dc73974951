#pragma once
#include <string>
#include <string_view>

namespace kestrune {

// Rewrites a JSON text so that a strict parser accepts what the answer decoding rules accept:
// inside strings, each byte that is not part of valid UTF-8 becomes U+FFFD, and so does each
// \u escape of a surrogate that is not part of a high-low pair; outside strings, a well-formed
// number too large for a 64-bit integer or a double becomes 0.5 (it is then still not an
// integer, and a skipped key still parses). Everything else is copied unchanged, so syntax
// errors stay syntax errors.
void repairJson(std::string_view in, std::string& out);

}  // namespace kestrune
