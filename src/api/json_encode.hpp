#pragma once
#include <string>
#include <string_view>

#include "api/records.hpp"

namespace kestrune {

// Request bodies exactly as sent: compact, members in wire order, no trailing newline.

// {"start_timestamp":..,"end_timestamp":..,"minimum_severity":..,"exclude_sources":..,
// "include_sources":..}; an absent source list is null, an empty one [].
std::string encodeEventRequest(const eventRequest& request);

// {"api_key":..,"version":"1.0"}: keys in ascending byte order.
std::string encodeLoginBody(std::string_view apiKey);

}  // namespace kestrune
