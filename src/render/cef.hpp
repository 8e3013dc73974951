#pragma once
#include <string>

#include "api/records.hpp"
#include "util/error.hpp"

namespace kestrune {

// Appends the event as one CEF version 0 line (no line terminator):
//   CEF:0|Quillon|<source>|1.0|<identifier>|<summary>|<severity>|smac=... cs6Label=Client Group
// "|", "=", "\", line feed and carriage return in the free-text values are escaped.
// A timestamp that is not RFC 3339 is handed to the error reporter and returned; out is then
// left as it was.
Result<void> appendCEF(std::string& out, const Event& event);

// The line as a new text.
Result<std::string> CEFFormat(const Event& event);

}  // namespace kestrune
