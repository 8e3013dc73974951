#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "log/fields.hpp"
#include "log/level.hpp"
#include "log/outcome.hpp"
#include "util/clock.hpp"
#include "util/metrics.hpp"

namespace kestrune {

// How a notice is shaped: a record with a level and fields, one bare line of text (what a
// sender thread says about a record it lost), or the reason a record held back for a later write
// was lost, told as the logger tells a record an output failed in fire().
enum class NoticeStyle : std::uint8_t { Record, Line, HookFailure };

// Something an output has to say (a lost record, a full queue, a receiver gone or back). The
// output never writes it anywhere itself: set-up decides where each style goes.
struct OutputNotice {
  NoticeStyle style = NoticeStyle::Record;
  Level level = Level::Error;
  std::string message;
  Fields fields;
  bool report = false;  // also hand the failure to the error reporter
};

// What every output is made with, beside its own settings: the clock it reads and waits on, the
// counters it bumps, where it tells what went wrong, and where a queued output settles the
// outcome of a record when that record leaves its queue.
struct OutputEnv {
  std::string name =
      {};  // the output's name on /metrics and in its notices: "syslog", "graylog", ...
  Clock* clock = nullptr;              // nullptr: the system clock
  OutputCounters* counters = nullptr;  // nullptr: the metrics registry's counters for `name`
  std::function<void(OutputNotice)> notice = {};
  // Several records at once: a batch written in one go is settled under one lock.
  std::function<void(std::span<const std::uint64_t> tickets, const Outcome& outcome)> settled =
      {};
  // True once the process is stopping: a wait of the output (for room in a queue, for a
  // receiver) gives up then instead of holding the stop.
  std::function<bool()> stopping = {};

  Clock& clockRef() const { return clock ? *clock : systemClock(); }
  OutputCounters& countersRef() const { return counters ? *counters : outputCounters(name); }
  void tell(Level level, std::string message, Fields fields = {}, bool report = false) const {
    if (notice) {
      notice(
          OutputNotice{NoticeStyle::Record, level, std::move(message), std::move(fields), report});
    }
  }
  void tellLine(std::string line) const {
    if (notice) notice(OutputNotice{NoticeStyle::Line, Level::Error, std::move(line), {}, false});
  }
  void tellHookFailure(std::string reason) const {
    if (notice) {
      notice(OutputNotice{NoticeStyle::HookFailure, Level::Error, std::move(reason), {}, false});
    }
  }
  void settle(std::uint64_t ticket, const Outcome& outcome) const {
    if (settled) settled(std::span<const std::uint64_t>(&ticket, 1), outcome);
  }
  void settle(std::span<const std::uint64_t> tickets, const Outcome& outcome) const {
    if (settled && !tickets.empty()) settled(tickets, outcome);
  }
  bool isStopping() const { return stopping && stopping(); }
};

}  // namespace kestrune
