#pragma once
#include <vector>

#include "api/events.hpp"
#include "config/store.hpp"
#include "setup/api_settings_setup.hpp"

namespace kestrune::testing {

// The events EventList hands out, gathered into a list for tests that look at the whole answer.
inline Result<std::vector<Event>> gatherEvents(TimeValue start, Clock& clock = systemClock(),
                                               ListedWindow* window = nullptr) {
  std::vector<Event> events;
  auto listed = EventList(
      readApiSettings(config()), start,
      [&](const Event& event) {
        events.push_back(event);
        return true;
      },
      clock, window);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return events;
}

}  // namespace kestrune::testing
