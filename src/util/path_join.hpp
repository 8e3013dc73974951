#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrune {

// Joins path pieces with "/" and cleans the result: empty pieces dropped, runs of "/" collapsed,
// "." and ".." resolved, no trailing "/". A leading "/" of the first non-empty piece is kept.
// cleanJoin({"/", "/events/view", "e42"}) is "/events/view/e42".
std::string cleanJoin(std::initializer_list<std::string_view> pieces);

// Cleans one path by the same rules; "" stays "" and an absolute path stays absolute ("/" for
// a path that cleans to nothing).
std::string cleanPath(std::string_view path);

}  // namespace kestrune
