#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "api/api_settings.hpp"
#include "api/json_decode.hpp"
#include "api/records.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/time_value.hpp"

namespace kestrune {

// The window an event list asked for, and the console's clock as its answer told it.
struct ListedWindow {
  TimeValue start;  // whole seconds, after the 24-hour limit
  TimeValue end;    // whole seconds, this host's clock: the answer holds the events before it
  std::optional<TimeValue> consoleTime;  // the answer's Date header, when it had one that reads
};

// The events from startDate to now, at most the last 24 hours, with the configured severity and
// source filters, in answer order. A 401 answer refreshes the access token and tries again, three
// attempts in all; after the third 401 the list is empty without an error. An answer that is
// neither a success with a JSON body nor a JSON error record is a failure like any other: every
// failure is reported to the error reporter and returned. window, when given, receives the
// window asked for before the first event is handed out, and the console's clock once answered.
//
// The events go to sink one at a time as the answer is read, and only when the answer decodes as a
// whole; the result is how many were handed out.
Result<std::uint64_t> EventList(const ApiSettings& settings, TimeValue startDate,
                                const EventSink& sink, Clock& clock = systemClock(),
                                ListedWindow* window = nullptr);

}  // namespace kestrune
