#pragma once

namespace kestrune {

// Whether a code point is shown as it is inside a quoted log value: Unicode letters, marks,
// numbers, punctuation and symbols, plus the ASCII space. Other spaces, format characters,
// controls, surrogates, private use and unassigned code points are not.
bool isPrintable(char32_t cp);

}  // namespace kestrune
