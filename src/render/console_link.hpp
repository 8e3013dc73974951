#pragma once
#include <string>
#include <string_view>

namespace kestrune {

// Appends the console page of the event with this id: ConsoleURI with its path replaced by the
// clean join of that path, EventPath and the id, the path percent-encoded as RFC 3986 requires.
// With the console at "https://console.quillon.cloud/", id e42 gives
// "https://console.quillon.cloud/events/view/e42".
void appendConsoleLink(std::string& out, std::string_view id);

std::string consoleLink(std::string_view id);

}  // namespace kestrune
