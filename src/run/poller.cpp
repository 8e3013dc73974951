#include "run/poller.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <optional>

#include "api/auth.hpp"
#include "api/events.hpp"
#include "api/http_client.hpp"
#include "api/records.hpp"
#include "run/signals.hpp"
#include "run/slack_message.hpp"
#include "run/systemd_notify.hpp"
#include "config/duration.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "outputs/slack_sender.hpp"
#include "render/cef.hpp"
#include "render/console_link.hpp"
#include "render/field_map.hpp"
#include "report/error_reporter.hpp"
#include "util/clock.hpp"
#include "util/metrics.hpp"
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

std::int64_t unixNs(const TimeValue& t) { return t.unix_seconds * 1'000'000'000 + t.nanos; }

// Counts the call, and answers whether it failed. A call given up because the process is stopping
// is the stop's doing, not the API's: said at info, neither counted nor reported.
template <class T>
bool failed(std::string_view operation, const T& result) {
  if (!result && result.error().kind == kAbandonedForStop) {
    AppLogger().info(result.error().message);
    return false;
  }
  auto& counters = metrics().api(operation);
  bump(counters.calls);
  if (!result) bump(counters.failures);
  return !result;
}

// Events are asked for by whole seconds: a restart one second past an event asks for the next
// second on, so the rest of that event's second would be skipped. A stop hands it on first.
bool inSecondBefore(const Event& event, const TimeValue& position) {
  auto when = parseRfc3339(event.Timestamp, Rfc3339Form::Lenient);
  return when && when->unix_seconds < position.unix_seconds;
}

// Seconds, from a plain number or a value with a unit.
std::chrono::seconds lateBound() {
  return std::chrono::duration_cast<std::chrono::seconds>(
      waitFromSetting(config().getDurationSetting("api.late_events"), std::chrono::seconds(1)));
}

}  // namespace

Poller::Poller(Clock& clock) : clock_(clock), position_(lateBound()) {}

void Poller::start() {
  AppLogger().info(fmt::format("Starting Quillon kestrune v{} . . .", kVersion));
  restorePosition();
  signIn();
  const auto sleep = config().getDurationSetting("sleep");
  wait_ = waitFromSetting(sleep, std::chrono::seconds(1));
  wait_has_unit_ = sleep.has_unit;
  cef_ = config().getString("syslog.format") == "cef";
  to_slack_ = !config().getString("slack.webhook").empty();
  // Healthy while polls keep succeeding: a few waits, and room for a slow answer.
  metrics().setHealthWindow(3 * wait_ + std::chrono::seconds(5));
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
  position_.restore(state_.LastTimestamp);
}

void Poller::signIn() {
  bool signed_in = false;
  if (!state_.Tokens.RefreshToken.empty()) {
    JWT.RefreshToken = state_.Tokens.RefreshToken;
    auto refreshed = RefreshToken();
    if (failed("refresh", refreshed)) {
      reporter().capture(refreshed.error());
      EventLog().error(refreshed.error().message);
    }
    signed_in = refreshed.has_value();
  }
  while (!signed_in && !stopRequested()) {
    auto login = Login();
    if (failed("login", login)) {
      reporter().capture(login.error());
      EventLog().error(login.error().message);
    }
    signed_in = login.has_value();
    if (!signed_in && !stopRequested()) {
      AppLogger().info("Waiting 30 seconds to try logging in again . . .");
      notifyWatchdog();
      clock_.sleep(kLoginRetry);
    }
  }
  state_.Tokens = JWT;
}

void Poller::cycle() {
  AppLogger().info("Requesting events from Quillon Console . . .",
                   {{"StartDate", state_.LastTimestamp}});
  std::uint64_t count = 0;
  // Each event is forwarded as the answer is read; none is handed out unless all of it decodes.
  // A stop ends the forwarding after the rest of the second in hand.
  std::optional<TimeValue> stop_at;  // the position when the stop was seen
  const TimeValue from = position_.requestStart();
  ListedWindow& window = position_.begin();
  auto listed = EventList(
      from,
      [&](const Event& event) {
        if (stopRequested()) {
          if (!stop_at) stop_at = position_.at();
          if (!inSecondBefore(event, *stop_at)) return false;  // the restart resumes from here
        }
        if (position_.alreadyForwarded(event)) {
          position_.passOver(event);
        } else {
          forward(event);
        }
        return true;
      },
      clock_, &window);
  if (failed("events", listed)) {
    reporter().capture(listed.error());
    AppLogger().error(listed.error().message);
    EventLog().error(listed.error().message);
  } else if (listed) {
    position_.answered(clock_.now(), /*whole=*/!stop_at);
    state_.LastTimestamp = position_.at();
    metrics().poll().last_success_unix_ns.store(unixNs(clock_.now()), std::memory_order_relaxed);
    count = *listed - position_.repeated();
    bump(metrics().poll().events_received, *listed);
    bump(metrics().poll().events_forwarded, count);
  }
  metrics().poll().position_unix_ns.store(unixNs(state_.LastTimestamp), std::memory_order_relaxed);
  notifyWatchdog();
  // The answer is gone; hand its memory back so the process idles small between polls.
  malloc_trim(0);
  // Every line the saved position counts as forwarded is out before the state says so.
  EventLog().flush();
  saveState();
  AppLogger().info(fmt::format("{} events received and forwarded to logger", count));
  // With a unit the wait is what the setting names; say so in seconds rather than read "90s" as 0.
  const std::int64_t shown = wait_has_unit_
                                 ? std::chrono::duration_cast<std::chrono::seconds>(wait_).count()
                                 : config().getInt("sleep");
  AppLogger().info(fmt::format("Sleeping {} seconds . . .", shown));
  EventLog().flush();
  clock_.sleep(wait_);
}

// A failed save is retried at the end of the next cycle; the same failure is told only once.
void Poller::saveState() {
  auto saved = SaveState(state_);
  if (saved) {
    last_save_error_.clear();
    return;
  }
  if (saved.error().message == last_save_error_) return;
  last_save_error_ = saved.error().message;
  reporter().capture(saved.error());
  AppLogger().error("Error saving statefile", {{"error", saved.error()}});
}

void Poller::forward(const Event& event) {
  if (cef_) {
    auto line = CEFFormat(event);
    if (!line) reporter().capture(line.error());
    EventLog().info(line ? std::move(*line) : line.error().message);
  } else {
    link_.clear();
    appendConsoleLink(link_, event.Id);
    buildField(event, link_, fields_);
    if (to_slack_) {
      SlackMessage(event, std::move(fields_));
      fields_ = Fields();
    } else {
      EventLog().logLent(Level::Info, event.Summary, fields_);
    }
  }
  position_.advancePast(event);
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
  EventLog().flush();
  AppLogger().flush();
  endBySignal(signal);
}

void runEvents(const std::vector<std::string>&) {
  installStopSignals();
  // The loop writes the gathered lines before each save of the position. When both logs write to
  // one output (verbose), each line goes at once, so the two stay in the order they were logged.
  EventLog().gatherLines(EventLog().output() != AppLogger().output());
  Poller poller(systemClock());
  poller.run();
}

}  // namespace kestrune
