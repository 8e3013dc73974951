#include "app/poller.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <optional>

#include "api/auth.hpp"
#include "api/events.hpp"
#include "api/records.hpp"
#include "app/signals.hpp"
#include "app/slack_message.hpp"
#include "config/duration.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "outputs/slack_sender.hpp"
#include "render/cef.hpp"
#include "render/console_link.hpp"
#include "render/field_map.hpp"
#include "report/error_reporter.hpp"
#include "util/clock.hpp"
#include "util/rfc3339.hpp"
#include "util/version.hpp"

namespace kestrune {
namespace {

constexpr std::int64_t kDaySeconds = 24 * 60 * 60;
constexpr auto kLoginRetry = std::chrono::seconds(30);
// How long a stop waits, in all, for the queued outputs, Slack posts and error reports to go.
constexpr auto kStopDrainLimit = std::chrono::seconds(5);

TimeValue minus(TimeValue t, std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const auto nanos = (d - std::chrono::seconds(secs)).count();
  t.unix_seconds -= secs;
  t.nanos -= static_cast<std::int32_t>(nanos);
  if (t.nanos < 0) {
    t.nanos += 1'000'000'000;
    t.unix_seconds -= 1;
  }
  return t;
}

bool before(const TimeValue& a, const TimeValue& b) {
  return a.unix_seconds < b.unix_seconds || (a.unix_seconds == b.unix_seconds && a.nanos < b.nanos);
}

// Events are asked for by whole seconds: a restart one second past an event asks for the next
// second on, so the rest of that event's second would be skipped. A stop hands it on first.
bool inSecondBefore(const Event& event, const TimeValue& position) {
  auto when = parseRfc3339(event.Timestamp);
  return when && when->unix_seconds < position.unix_seconds;
}

}  // namespace

void Poller::start() {
  AppLogger().info(fmt::format("Starting Quillon kestrune v{} . . .", kVersion));
  restorePosition();
  signIn();
  const auto sleep = config().getDurationSetting("sleep");
  wait_ = waitFromSetting(sleep, std::chrono::seconds(1));
  wait_has_unit_ = sleep.has_unit;
}

void Poller::restorePosition() {
  auto read = ReadState();
  if (read.error) AppLogger().error(read.error->message);
  state_ = std::move(read.state);

  const auto lookback =
      waitFromSetting(config().getDurationSetting("subminutes"), std::chrono::minutes(1));
  if (state_.LastTimestamp.isZero()) state_.LastTimestamp = minus(clock_.now(), lookback);

  TimeValue stale_limit = state_.LastTimestamp;
  stale_limit.unix_seconds += kDaySeconds;
  if (before(stale_limit, clock_.now())) {
    AppLogger().info("Stale timestamp in state file, refreshing",
                     {{"StartDate", state_.LastTimestamp}});
    state_.LastTimestamp = minus(clock_.now(), lookback);
  }
}

void Poller::signIn() {
  bool signed_in = false;
  if (!state_.Tokens.RefreshToken.empty()) {
    JWT.RefreshToken = state_.Tokens.RefreshToken;
    auto refreshed = RefreshToken();
    if (!refreshed) {
      reporter().capture(refreshed.error());
      EventLog().error(refreshed.error().message);
    }
    signed_in = refreshed.has_value();
  }
  while (!signed_in && !stopRequested()) {
    auto login = Login();
    if (!login) {
      reporter().capture(login.error());
      EventLog().error(login.error().message);
    }
    signed_in = login.has_value();
    if (!signed_in) {
      AppLogger().info("Waiting 30 seconds to try logging in again . . .");
      clock_.sleep(kLoginRetry);
    }
  }
  state_.Tokens = JWT;
}

void Poller::cycle() {
  AppLogger().info("Requesting events from Quillon Console . . .",
                   {{"StartDate", state_.LastTimestamp}});
  std::uint64_t count = 0;
  {
    auto events = EventList(state_.LastTimestamp, clock_);
    if (!events) {
      reporter().capture(events.error());
      AppLogger().error(events.error().message);
      EventLog().error(events.error().message);
    } else {
      count = forward(*events);
    }
  }
  // The events are gone; hand their memory back so the process idles small between polls.
  malloc_trim(0);
  (void)SaveState(state_);  // a failed save is retried at the end of the next cycle
  AppLogger().info(fmt::format("{} events received and forwarded to logger", count));
  // With a unit the wait is what the setting names; say so in seconds rather than read "90s" as 0.
  const std::int64_t shown = wait_has_unit_
                                 ? std::chrono::duration_cast<std::chrono::seconds>(wait_).count()
                                 : config().getInt("sleep");
  AppLogger().info(fmt::format("Sleeping {} seconds . . .", shown));
  clock_.sleep(wait_);
}

std::uint64_t Poller::forward(const std::vector<Event>& events) {
  std::uint64_t count = 0;
  std::optional<TimeValue> stop_at;  // the position when the stop was seen
  for (const auto& event : events) {
    if (stopRequested()) {
      if (!stop_at) stop_at = state_.LastTimestamp;
      if (!inSecondBefore(event, *stop_at)) break;  // the restart resumes from here
    }
    if (config().getString("syslog.format") == "cef") {
      auto line = CEFFormat(event);
      if (!line) reporter().capture(line.error());
      EventLog().info(line ? std::move(*line) : line.error().message);
    } else {
      link_.clear();
      appendConsoleLink(link_, event.Id);
      buildField(event, link_, fields_);
      if (!config().getString("slack.webhook").empty()) {
        SlackMessage(event, std::move(fields_));
        fields_ = Fields();
      } else {
        EventLog().logLent(Level::Info, event.Summary, fields_);
      }
    }
    advancePast(event);
    ++count;
  }
  return count;
}

// The next request starts one second past the event. An event whose time does not parse keeps the
// position where it was: the zero time would throw it back a day and repeat a day of events.
void Poller::advancePast(const Event& event) {
  auto when = parseRfc3339(event.Timestamp);
  if (!when) {
    reporter().capture(when.error());
    AppLogger().error(when.error().message);
    return;
  }
  state_.LastTimestamp = *when;
  state_.LastTimestamp.unix_seconds += 1;
}

void Poller::run() {
  start();
  // A stop ends the cycle in hand after the rest of its current second; the cycle still saves.
  while (!stopRequested()) cycle();
  stop();
}

// The state is already saved (or untouched, when no cycle ran); what remains is to let the
// background senders deliver what they hold, then end as the signal would have.
void Poller::stop() {
  const int signal = stopSignal();
  AppLogger().info(fmt::format("Stopping on signal {} . . .", signal));
  const auto deadline = std::chrono::steady_clock::now() + kStopDrainLimit;
  const auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  bool delivered = EventLog().flushHooks(left());
  delivered = AppLogger().flushHooks(left()) && delivered;
  delivered = slackSender().waitIdle(left()) && delivered;
  delivered = reporter().flush(left()) && delivered;
  if (!delivered) AppLogger().warning("Stopped before every output had sent what it held");
  endBySignal(signal);
}

void runEvents(const std::vector<std::string>&) {
  installStopSignals();
  Poller poller(systemClock());
  poller.run();
}

}  // namespace kestrune
