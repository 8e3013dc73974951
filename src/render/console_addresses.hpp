#pragma once
#include <string_view>

namespace kestrune {

// The web console's built-in addresses, kept together so they change in one place.

// Base address of the web console; event pages live under EventPath.
inline constexpr std::string_view ConsoleURI = "https://console.quillon.cloud/";
inline constexpr std::string_view EventPath = "/events/view";
// The console's home page, the author link of Slack messages.
inline constexpr std::string_view ConsoleHomeURL = "https://www.quillon.cloud/console";

}  // namespace kestrune
