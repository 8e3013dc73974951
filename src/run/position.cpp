#include "run/position.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "log/logger.hpp"
#include "report/error_reporter.hpp"
#include "util/rfc3339.hpp"

namespace kestrune {
namespace {

bool before(const TimeValue& a, const TimeValue& b) {
  return a.unix_seconds < b.unix_seconds || (a.unix_seconds == b.unix_seconds && a.nanos < b.nanos);
}

TimeValue wholeSecondsUtc(std::int64_t unix_seconds) {
  return TimeValue{unix_seconds, 0, ZoneKind::Utc, 0};
}

}  // namespace

Position::Position(std::chrono::seconds lateBound)
    : overlap_(std::max(lateBound, std::chrono::seconds(0)) + std::chrono::seconds(1)) {}

void Position::restore(TimeValue at) {
  at_ = at;
  started_at_ = at;
}

TimeValue Position::requestStart() const {
  TimeValue start = at_;
  start.unix_seconds -= overlap_.count();
  if (resume_from_ && *resume_from_ > start.unix_seconds) {
    start = before(at_, wholeSecondsUtc(*resume_from_)) ? at_ : wholeSecondsUtc(*resume_from_);
  }
  return before(start, started_at_) ? started_at_ : start;
}

ListedWindow& Position::begin() {
  moved_ = false;
  early_ = {};
  beyond_ = {};
  unreadable_ = {};
  repeated_ = 0;
  advanced_ = 0;
  answer_from_ = at_;
  last_repeated_second_ = 0;
  window_ = {};
  return window_;
}

bool Position::alreadyForwarded(const Event& event) const {
  return !event.Id.empty() && remembered_.contains(event.Id);
}

void Position::passOver(const Event& event) {
  ++repeated_;
  if (const auto entry = remembered_.find(event.Id)) {
    const auto [second, outside] = *entry;
    last_repeated_second_ =
        std::max(last_repeated_second_, std::min(second, window_.end.unix_seconds));
    // An event the console keeps handing out from outside the window (a year-1 date) stays
    // remembered for as long as it does.
    if (outside) remembered_.set(event.Id, {std::max(second, window_.end.unix_seconds), true});
  }
}

// One second past a readable event inside the window, as answers are cut at whole seconds. An
// event that gives no place to go (unreadable, or dated outside the window) leaves the position
// to answered().
void Position::advancePast(const Event& event) {
  ++advanced_;
  std::int64_t stands_for = window_.end.unix_seconds;
  bool outside = true;
  auto when = parseRfc3339(event.Timestamp, Rfc3339Form::Lenient);
  if (!when) {
    // Told at once, in order with the events around it; the rest of the answer's are counted.
    if (unreadable_.count == 0) {
      reporter().capture(when.error());
      AppLogger().error(when.error().message, {{"id", event.Id}});
    }
    unreadable_.note(event, when.error().message);
  } else if (before(*when, window_.start)) {
    // Dated before what was asked for: wherever it came from, it says nothing of where the
    // events not yet fetched begin.
    early_.note(event);
  } else if (!before(*when, window_.end)) {
    beyond_.note(event);
  } else {
    TimeValue past = *when;
    past.unix_seconds += 1;
    if (before(at_, past)) at_ = past;
    moved_ = true;
    stands_for = when->unix_seconds;
    outside = false;
  }
  if (!event.Id.empty()) {
    remembered_.set(event.Id, {stands_for, outside});
    if (remembered_.size() >= forget_at_) forgetFarBehind();
  }
}

// A long answer (a catch-up after an outage) would otherwise hold every id it forwarded until it
// ends, and each lookup would wander a table of them all. The position only moves on, but for the
// second the console's clock may take back at the answer's end, so an id three overlaps behind it
// now is one the end of the answer forgets anyway.
void Position::forgetFarBehind() {
  const std::int64_t keep_from = at_.unix_seconds - 3 * overlap_.count();
  remembered_.keepOnly([&](const RememberedIds::Entry& e) { return e.second >= keep_from; });
  forget_at_ = std::max(kForgetFloor, 2 * remembered_.size());
}

// How far an answer proves the console's events fetched: to the window's end, but never past the
// console's own clock (a host clock ahead would otherwise skip what the console records next).
// Without the console's clock, this host's is trusted to the skew limit.
TimeValue Position::settleLimit() const {
  std::int64_t limit = window_.end.unix_seconds;
  limit = window_.consoleTime ? std::min(limit, window_.consoleTime->unix_seconds)
                              : limit - kClockSkewLimit.count();
  return wholeSecondsUtc(limit);
}

void Position::answered(TimeValue hostNow, bool whole) {
  // An event dated past the window would put the next request where nothing has happened yet;
  // unreadable events alone give no time at all. Either way the answer still holds what the
  // console had up to the settle limit, and the overlap fetches again what it records late.
  if (whole && (beyond_.count > 0 || (unreadable_.count > 0 && !moved_))) {
    const TimeValue limit = settleLimit();
    if (before(at_, limit)) at_ = limit;
  }
  // Nor into a second past the console's clock: an answer that ended in the console's current
  // second (this host ahead) may lack the rest of it, and a restart does not reach back before
  // the saved position. A Date before the window is no clock to go by.
  if (const auto& console = window_.consoleTime;
      console && !before(*console, window_.start) && console->unix_seconds < at_.unix_seconds) {
    at_ = before(*console, answer_from_) ? answer_from_ : *console;
  }
  // Answers are cut at whole seconds: an answer of events all forwarded before has every event
  // of the seconds it reached, and the next one goes on from there.
  if (whole && repeated_ > 0 && advanced_ == 0) {
    resume_from_ = last_repeated_second_ + 1;
  } else {
    resume_from_.reset();
  }
  tell();
  checkClock(hostNow);
  forgetOutsideOverlap();
}

void Position::Oddity::note(const Event& event, std::string_view why) {
  if (count++ > 0) return;
  id = event.Id;
  timestamp = event.Timestamp;
  error = why;
}

void Position::tell() {
  const auto count = [](const Oddity& o) { return static_cast<std::int64_t>(o.count); };
  if (unreadable_.count > 1) {
    AppLogger().error(fmt::format("{} events of the answer have a timestamp that does not read",
                                  unreadable_.count),
                      {{"id", unreadable_.id}, {"timestamp", unreadable_.timestamp}});
  }
  if (early_.count > 0) {
    AppLogger().warning(
        "Event timestamp lies before the start of the requested window; forwarded, the position "
        "stays",
        {{"id", early_.id},
         {"timestamp", early_.timestamp},
         {"StartDate", window_.start},
         {"count", count(early_)}});
  }
  if (beyond_.count > 0) {
    AppLogger().warning(
        "Event timestamp lies at or past the end of the requested window; the next request starts "
        "at the window end",
        {{"id", beyond_.id},
         {"timestamp", beyond_.timestamp},
         {"EndDate", settleLimit()},
         {"count", count(beyond_)}});
  }
}

// Measured from the answer's Date header, so within a second and the answer's time in transit.
void Position::checkClock(TimeValue hostNow) {
  if (!window_.consoleTime) return;
  const std::int64_t ahead = hostNow.unix_seconds - window_.consoleTime->unix_seconds;
  const bool off = std::llabs(ahead) > kClockSkewLimit.count();
  if (off && !clock_told_) {
    const char* const message = ahead > 0 ? "This host's clock is ahead of the console's"
                                          : "This host's clock is behind the console's";
    AppLogger().warning(message, {{"seconds", ahead > 0 ? ahead : -ahead}});
  }
  clock_told_ = off;
}

// An id can come back only while its second lies in a window still to be asked for; one overlap
// more is kept for events the console placed outside the window it was asked for.
void Position::holdAt(TimeValue at) {
  if (before(at, at_)) at_ = at;
  remembered_.keepOnly([&](const RememberedIds::Entry& e) { return e.second < at.unix_seconds; });
  resume_from_.reset();
}

void Position::forgetOutsideOverlap() {
  const std::int64_t keep_from = requestStart().unix_seconds - overlap_.count();
  remembered_.keepOnly([&](const RememberedIds::Entry& e) { return e.second >= keep_from; });
}

}  // namespace kestrune
