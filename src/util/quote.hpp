#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// Appends text in double quotes, escaped so that it cannot break or forge a line: a backslash
// before the quote and the backslash; \a \b \f \n \r \t \v; \x and two hex digits for other
// controls, DEL and each byte that is not UTF-8; \u and four hex digits (\U and eight above
// U+FFFF) for other characters that are not printable. Printable characters, non-ASCII ones
// included, stay as they are.
void appendQuotedText(std::string& out, std::string_view text);
// The same written at dst, which has room for kQuotedRoomPerByte bytes per byte of text and two
// more; returns the end.
inline constexpr std::size_t kQuotedRoomPerByte = 4;
char* writeQuotedText(char* dst, std::string_view text);

// The same as a new string, as messages quote a value: unknown command "rnu" for "kestrune".
std::string quoteText(std::string_view text);

}  // namespace kestrune
