#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/api_settings.hpp"
#include "log/fields.hpp"
#include "run/position.hpp"
#include "run/slack_message.hpp"
#include "state/state.hpp"

namespace kestrune {

class Clock;

// The polling loop: restores the position, signs in, then forever asks for the events since the
// position, forwards each one, moves the position past it, saves the state and sleeps.
class Poller {
 public:
  Poller(Clock& clock, ApiSettings api);

  // Start banner, state restored, position fixed, signed in, wait read.
  void start();
  // One request-forward-save-sleep cycle. A stop request ends the forwarding after the event in
  // hand and the rest of its second, which the position one second past it would skip.
  void cycle();
  // Cycles until SIGTERM or SIGINT, then lets the outputs drain and ends by that signal.
  [[noreturn]] void run();

  const StateStruct& state() const { return state_; }

 private:
  void restorePosition();
  void signIn();
  void saveState();
  // Hands one event to the event log (or Slack) and moves the position past it.
  void forward(const struct Event& event);
  // Where a request must start to fetch the event again: its own second, never past the
  // position before it nor before the window asked for.
  TimeValue refetchPosition(const struct Event& event) const;
  // At-least-once: lets the outputs deliver what the cycle handed out, then holds the position at
  // the first record one of them has not delivered.
  void settleDelivery();
  void holdDelivery(const TimeValue& position);
  void resumeDelivery();
  // Pings the watchdog now and then while a cycle runs long.
  void keepAlive();
  [[noreturn]] void stop();

  Clock& clock_;
  const ApiSettings api_;
  StateStruct state_;  // its LastTimestamp follows position_
  Position position_;
  std::chrono::nanoseconds wait_{0};
  std::int64_t wait_message_seconds_ = 0;
  bool wait_has_unit_ = false;
  // How events leave, read once at start: as CEF lines, to Slack only, or as records.
  bool cef_ = false;
  std::optional<SlackSettings> slack_;
  // At-least-once: the refetch position of each ticket the cycle opened, from first_ticket_ on.
  bool at_least_once_ = false;
  TimeValue cycle_start_;
  std::uint64_t first_ticket_ = 0;
  std::vector<TimeValue> refetch_;
  std::optional<TimeValue> stopped_at_;  // where a stop left the answer, to fetch it again
  std::optional<std::chrono::nanoseconds> held_since_;  // monotonic
  std::chrono::steady_clock::time_point stopDrainEnd();
  std::chrono::nanoseconds hold_wait_{0};
  std::uint64_t since_ping_ = 0;
  std::string last_save_error_;  // the save failure last logged; empty after a success
  // The end of the one drain a stop allows, fixed when the loop first sees the stop.
  std::optional<std::chrono::steady_clock::time_point> stop_drain_end_;
  // Reused for every event, so forwarding allocates nothing once they have grown.
  Fields fields_;
  std::string message_;
  std::string link_;
};

// The action of `run`; never returns.
[[noreturn]] void runEvents(ApiSettings api);

}  // namespace kestrune
