#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/events.hpp"
#include "api/records.hpp"
#include "run/remembered_ids.hpp"
#include "util/time_value.hpp"

namespace kestrune {

// How far this host's clock may differ from the console's before it is told at warning.
inline constexpr std::chrono::seconds kClockSkewLimit{30};

// Where the loop stands in the console's events, and how each event moves it.
//
// Every request reaches back the overlap (the late bound plus one second) before the position.
// That second covers an answer that stopped partway through a second, as one does when this
// host's clock runs ahead of the console's; the late bound covers events the console records
// after their own time. The ids forwarded inside the overlap are remembered, so an event met
// again there is not forwarded twice. The position never moves back, and no request reaches back
// before where the run began.
class Position {
 public:
  explicit Position(std::chrono::seconds lateBound);

  // The position read from the state file or fixed at a fresh start. Requests of this run never
  // reach back before it: the ids that would keep the overlap from repeating the last run's
  // events are not kept across runs, and a fresh start asks for its look-back, no more.
  void restore(TimeValue at);
  const TimeValue& at() const { return at_; }
  // How many forwarded ids are remembered now.
  std::size_t remembered() const { return remembered_.size(); }

  // Where the next request starts: the overlap before the position.
  TimeValue requestStart() const;
  // Starts an answer: the event list fills the window before it hands out the first event.
  ListedWindow& begin();

  // True for an event forwarded from an earlier answer: it is not forwarded again.
  bool alreadyForwarded(const struct Event& event) const;
  // Moves the position past a forwarded event, in answer order, and remembers its id.
  void advancePast(const struct Event& event);
  // The answer is read: settles what its events left open and tells what was out of the
  // ordinary in it. hostNow: this host's clock once the answer was in. whole: every event of the
  // answer was handed over (a stop ends an answer early; its rest must not be passed).
  void answered(TimeValue hostNow, bool whole = true);

  // Delivery of the events from `at` on is not sure (an output failed one, or a stop cut them
  // off): the position goes back there, and the ids remembered from that second on are
  // forgotten, so the next answers forward those events again.
  void holdAt(TimeValue at);

  // An event that alreadyForwarded() found, left out of this answer.
  void passOver(const struct Event& event);
  // Events of the last answer that were forwarded already and so left out.
  std::uint64_t repeated() const { return repeated_; }

 private:
  // Events of one kind in an answer: how many, and the first of them, told once per answer.
  struct Oddity {
    std::uint64_t count = 0;
    std::string id;
    std::string timestamp;
    std::string error;
    void note(const struct Event& event, std::string_view why = {});
  };
  TimeValue settleLimit() const;
  void tell();
  void checkClock(TimeValue hostNow);
  void forgetOutsideOverlap();
  void forgetFarBehind();

  std::chrono::seconds overlap_;
  TimeValue at_;
  ListedWindow window_;
  // Ids forwarded lately, each with the second it stands for: its time, or for an event dated
  // outside the window it came in (or undated), the end of the last window that held it.
  RememberedIds remembered_;
  // Within an answer, ids far behind the position are forgotten whenever the table reaches this
  // size, which then doubles what is left: a pass over the table costs each id O(1).
  static constexpr std::size_t kForgetFloor = 4096;
  std::size_t forget_at_ = kForgetFloor;

  // What the answer in hand held.
  bool moved_ = false;  // a readable event inside the window moved the position
  Oddity early_;        // dated before the window's start
  Oddity beyond_;       // dated at or past the window's end
  Oddity unreadable_;   // timestamp that does not read
  std::uint64_t repeated_ = 0;
  std::uint64_t advanced_ = 0;  // events forwarded from the answer
  std::int64_t last_repeated_second_ = 0;
  // Set after an answer that held nothing new: the next request starts past it rather than a
  // whole overlap back, so an overlap that fills a cut answer cannot hold the loop in place.
  std::optional<std::int64_t> resume_from_;

  TimeValue started_at_;   // where this run began
  TimeValue answer_from_;  // the position before the answer in hand
  bool clock_told_ = false;
};

}  // namespace kestrune
