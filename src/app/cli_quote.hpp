#pragma once
#include <span>
#include <string>
#include <string_view>

namespace kestrune {

// Text in double quotes with backslash escapes for the quote, the backslash, control and other
// non-printing characters, and bytes that are not UTF-8: the %q of the command-line messages.
std::string quoteMessageText(std::string_view text);

// A list of words as [`a` `b`]; a word that back quotes cannot hold is double-quoted instead.
std::string backquoteList(std::span<const std::string> words);

}  // namespace kestrune
