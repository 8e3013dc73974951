#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "log/fields.hpp"
#include "log/level.hpp"
#include "log/outcome.hpp"
#include "util/clock.hpp"
#include "util/metrics.hpp"

namespace kestrune {

// Something an output has to say (a lost record, a receiver gone or back). The output never
// writes it anywhere itself: set-up decides which log carries it.
struct OutputNotice {
  Level level = Level::Error;
  std::string message;
  Fields fields;
};

// What every output is made with, beside its own settings: the clock it reads and waits on, the
// counters it bumps, where it tells what went wrong, and where a queued output settles the
// outcome of a record when that record leaves its queue.
struct OutputEnv {
  std::string name;  // the output's name on /metrics and in its notices: "syslog", "graylog", ...
  Clock* clock = nullptr;             // nullptr: the system clock
  OutputCounters* counters = nullptr;  // nullptr: the metrics registry's counters for `name`
  std::function<void(OutputNotice)> notice;
  std::function<void(std::uint64_t ticket, const Outcome& outcome)> settled;

  Clock& clockRef() const { return clock ? *clock : systemClock(); }
  OutputCounters& countersRef() const { return counters ? *counters : outputCounters(name); }
  void tell(Level level, std::string message, Fields fields = {}) const {
    if (notice) notice(OutputNotice{level, std::move(message), std::move(fields)});
  }
  void settle(std::uint64_t ticket, const Outcome& outcome) const {
    if (settled) settled(ticket, outcome);
  }
};

}  // namespace kestrune
