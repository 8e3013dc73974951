#pragma once
#include <string_view>

#include "api/records.hpp"
#include "log/fields.hpp"

namespace kestrune {

// The field map of one event: the six keys every event fills ("id" holds the console link) and
// one group per kind of object (sensor, client, access point, Bluetooth, cell tower). A group
// whose identifier is empty holds placeholders (empty text, 0, false, "Unassigned"). 45 keys;
// "ap_bssid" and "ap_essid" are added when "ap_id" is not empty, 47 in all.
Fields buildField(const Event& event, std::string_view link);

// The same into a caller's map, reusing its keys and text buffers when it holds an earlier
// event's map, so a loop over many events allocates next to nothing.
void buildField(const Event& event, std::string_view link, Fields& out);

}  // namespace kestrune
