#pragma once
#include <string>

#include "api/records.hpp"
#include "util/error.hpp"

namespace kestrune {

// Appends the event as one CEF version 0 line (no line terminator):
//   CEF:0|Quillon|<source>|1.0|<identifier>|<summary>|<severity>|smac=... cs6Label=Client Group
// Every value from the event is escaped by CEF's own rules, so that no value can end a field,
// start a key or split the line: in the header "\" and "|" get a backslash and a line feed or
// carriage return becomes a space; in the extension "\" and "=" get a backslash, a line feed is
// written "\n" and a carriage return "\r". A NUL byte is dropped everywhere: a receiver written in
// C would end the message there. The line thus never holds a raw line feed, carriage return or NUL.
// A timestamp that is not RFC 3339 is handed to the error reporter and returned; out is then
// left as it was.
Result<void> appendCEF(std::string& out, const Event& event);

// The line as a new text.
Result<std::string> CEFFormat(const Event& event);

}  // namespace kestrune
