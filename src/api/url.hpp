#pragma once
#include <curl/curl.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrune {

// The base without its trailing "/", then "/", then the paths joined and cleaned (empty pieces
// dropped, runs of "/" collapsed, "." and ".." resolved, no trailing "/").
// JoinURL("x/y//", {"/a/", "b"}) is "x/y/a/b"; JoinURL("x/y//", {}) is "x/y/".
std::string JoinURL(std::string_view base, std::initializer_list<std::string_view> paths);

// The address of one API operation ("login", "refresh", "events"): apiUrl with its path replaced
// by the cleaned join of that path and the operation; everything else of apiUrl stays.
// An apiUrl that does not parse as an absolute URL is an error.
Result<std::string> operationURL(std::string_view apiUrl, std::string_view operation);

// An address as diagnostics show it: without user information, query or fragment, which may hold
// passwords and tokens. Text that does not parse as a URL shows as "(not a valid URL)".
std::string displayAddress(CURLU* url);
std::string displayAddress(std::string_view text);

}  // namespace kestrune
