#include "run/poller.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <optional>

#include "api/auth.hpp"
#include "api/events.hpp"
#include "api/http_client.hpp"
#include "api/records.hpp"
#include "config/duration.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "outputs/slack_sender.hpp"
#include "render/cef.hpp"
#include "render/console_link.hpp"
#include "render/field_map.hpp"
#include "report/error_reporter.hpp"
#include "run/delivery_ledger.hpp"
#include "run/signals.hpp"
#include "run/slack_message.hpp"
#include "run/systemd_notify.hpp"
#include "run/watchdog_sleep.hpp"
#include "util/clock.hpp"
#include "util/metrics.hpp"
#include "util/rfc3339.hpp"
#include "util/time_format.hpp"
#include "util/version.hpp"

namespace kestrune {
namespace {

constexpr auto kDay = std::chrono::hours(24);
constexpr auto kLoginRetry = std::chrono::seconds(30);
// How long a stop waits, in all, for the queued outputs, Slack posts and error reports to go.
constexpr auto kStopDrainLimit = std::chrono::seconds(5);
// At-least-once: how long a cycle waits for the queued outputs before it holds the position, and
// the growing wait before a held position is asked for again.
constexpr auto kDeliveryDrainLimit = std::chrono::seconds(30);
constexpr auto kFirstHoldWait = std::chrono::seconds(1);
constexpr auto kLongestHoldWait = std::chrono::seconds(60);
// Events forwarded between two watchdog pings within a long cycle.
constexpr std::uint64_t kEventsPerPing = 4096;

// Whether the operation failed; the API layer has counted each request it made. A call given up
// because the process is stopping is the stop's doing, not the API's: said at info, not reported.
template <class T>
bool failed(const T& result) {
  if (!result && result.error().kind == ErrorKind::AbandonedForStop) {
    AppLogger().info(result.error().message);
    return false;
  }
  return !result;
}

// Events are asked for by whole seconds: a restart one second past an event asks for the next
// second on, so the rest of that event's second would be skipped. A stop hands it on first.
bool inSecondBefore(const Event& event, const TimeValue& position) {
  auto when = parseRfc3339(event.Timestamp, Rfc3339Form::Lenient);
  return when && when->unix_seconds < position.unix_seconds;
}

// The line `systemctl status` shows: when the last poll ran, and how it went.
void tellStatus(TimeValue polled, bool ok, std::uint64_t forwarded) {
  polled.nanos = 0;
  std::string status = "Last poll ";
  appendRfc3339(status, polled);
  const auto total = metrics().poll().events_forwarded.load(std::memory_order_relaxed);
  status += ok ? fmt::format(": {} events forwarded, {} since start", forwarded, total)
               : fmt::format(" failed; {} events forwarded since start", total);
  notifyStatus(status);
}

// Seconds, from a plain number or a value with a unit.
std::chrono::seconds lateBound() {
  return std::chrono::duration_cast<std::chrono::seconds>(
      waitFromSetting(config().getDurationSetting("api.late_events"), std::chrono::seconds(1)));
}

}  // namespace

Poller::Poller(Clock& clock, ApiSettings api)
    : clock_(clock), api_(std::move(api)), position_(lateBound()) {}

void Poller::start() {
  AppLogger().info(fmt::format("Starting Quillon kestrune v{} . . .", kVersion));
  restorePosition();
  signIn();
  const auto sleep = config().getDurationSetting("sleep");
  wait_ = waitFromSetting(sleep, std::chrono::seconds(1));
  wait_has_unit_ = sleep.has_unit;
  cef_ = config().getString("syslog.format") == "cef";
  slack_ = readSlackSettings(config());
  const std::string delivery = config().getString("delivery");
  at_least_once_ = delivery == "at-least-once";
  if (!at_least_once_ && !delivery.empty() && delivery != "at-most-once") {
    AppLogger().warning("Unknown delivery mode; delivering at most once", {{"delivery", delivery}});
  }
  deliveryLedger().track(at_least_once_);
  // Healthy while polls keep succeeding: a few waits, and room for a slow answer.
  metrics().setHealthWindow(3 * wait_ + std::chrono::seconds(5));
}

void Poller::restorePosition() {
  auto read = ReadState();
  if (read.error) AppLogger().error(read.error->message);
  state_ = std::move(read.state);

  const auto lookback =
      waitFromSetting(config().getDurationSetting("subminutes"), std::chrono::minutes(1));
  if (state_.LastTimestamp.isZero()) state_.LastTimestamp = clock_.now() - lookback;

  if (state_.LastTimestamp + kDay < clock_.now()) {
    AppLogger().info("Stale timestamp in state file, refreshing",
                     {{"StartDate", state_.LastTimestamp}});
    state_.LastTimestamp = clock_.now() - lookback;
  }
  position_.restore(state_.LastTimestamp);
}

void Poller::signIn() {
  bool signed_in = false;
  if (!state_.Tokens.RefreshToken.empty()) {
    JWT.RefreshToken = state_.Tokens.RefreshToken;
    auto refreshed = RefreshToken(api_);
    if (failed(refreshed)) {
      reporter().capture(refreshed.error());
      EventLog().error(refreshed.error().message);
    }
    signed_in = refreshed.has_value();
  }
  while (!signed_in && !stopRequested()) {
    auto login = Login(api_);
    if (failed(login)) {
      reporter().capture(login.error());
      EventLog().error(login.error().message);
    }
    signed_in = login.has_value();
    if (!signed_in && !stopRequested()) {
      AppLogger().info("Waiting 30 seconds to try logging in again . . .");
      notifyWatchdog();
      sleepKeepingWatchdog(clock_, kLoginRetry);
    }
  }
  state_.Tokens = JWT;
}

void Poller::cycle() {
  AppLogger().info("Requesting events from Quillon Console . . .",
                   {{"StartDate", state_.LastTimestamp}});
  std::uint64_t count = 0;
  // Each event is forwarded as the answer is read; none is handed out unless all of it decodes.
  // At most once, a stop ends the forwarding after the rest of the second in hand (as long as the
  // stop's time allows); at least once, it ends at once and the rest is fetched again.
  std::optional<TimeValue> stop_at;  // the position when the stop was seen
  std::chrono::nanoseconds stop_seen{0};
  const TimeValue from = position_.requestStart();
  cycle_start_ = from;
  ListedWindow& window = position_.begin();
  auto listed = EventList(
      api_, from,
      [&](const Event& event) {
        if (at_least_once_ && deliveryLedger().firstFailure()) return false;  // held
        if (stopRequested()) {
          if (at_least_once_) {
            stopped_at_ = refetchPosition(event);
            return false;
          }
          if (!stop_at) {
            stop_at = position_.at();
            stop_seen = clock_.monotonic();
          }
          if (!inSecondBefore(event, *stop_at)) return false;  // the restart resumes from here
          if (clock_.monotonic() - stop_seen > kStopDrainLimit) return false;
        }
        if (position_.alreadyForwarded(event)) {
          position_.passOver(event);
        } else {
          forward(event);
        }
        return true;
      },
      clock_, &window);
  if (failed(listed)) {
    reporter().capture(listed.error());
    AppLogger().error(listed.error().message);
    EventLog().error(listed.error().message);
  } else if (listed) {
    position_.answered(clock_.now(), /*whole=*/!stop_at);
    state_.LastTimestamp = position_.at();
    metrics().poll().last_success_unix_ns.store(clock_.now().unixNanos(),
                                                std::memory_order_relaxed);
    count = *listed - position_.repeated();
    bump(metrics().poll().events_received, count);
    bump(metrics().poll().events_refetched, position_.repeated());
    bump(metrics().poll().events_forwarded, count);
  }
  metrics().poll().position_unix_ns.store(state_.LastTimestamp.unixNanos(),
                                          std::memory_order_relaxed);
  tellStatus(clock_.now(), listed.has_value(), count);
  notifyWatchdog();
  // The answer is gone; hand its memory back so the process idles small between polls.
  malloc_trim(0);
  // Every line the saved position counts as forwarded is out before the state says so.
  EventLog().flush();
  if (at_least_once_) settleDelivery();
  saveState();
  AppLogger().info(fmt::format("{} events received and forwarded to logger", count));
  // With a unit the wait is what the setting names; say so in seconds rather than read "90s" as 0.
  const std::int64_t shown = wait_has_unit_
                                 ? std::chrono::duration_cast<std::chrono::seconds>(wait_).count()
                                 : config().getInt("sleep");
  const bool held = held_since_.has_value();
  const auto hold_seconds = std::chrono::duration_cast<std::chrono::seconds>(hold_wait_).count();
  AppLogger().info(fmt::format("Sleeping {} seconds . . .", held ? hold_seconds : shown));
  EventLog().flush();
  sleepKeepingWatchdog(clock_, held ? hold_wait_ : wait_);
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
  std::uint64_t ticket = 0;
  if (at_least_once_) {
    ticket = deliveryLedger().open();
    if (first_ticket_ == 0) first_ticket_ = ticket;
    refetch_.push_back(refetchPosition(event));
  }
  if (!cef_) {
    link_.clear();
    appendConsoleLink(link_, event.Id);
    buildField(event, link_, fields_);
    if (!slack_) {
      message_.assign(event.Summary);
      EventLog().logLent(Level::Info, message_, fields_, ticket);
    } else {
      if (ticket != 0) deliveryLedger().returned("slack", ticket, Outcome::queued());
      SlackMessage(*slack_, event, std::move(fields_), ticket);
      fields_ = Fields();
    }
  } else {
    auto line = CEFFormat(event);
    if (!line) reporter().capture(line.error());
    Fields none;
    std::string message = line ? std::move(*line) : line.error().message;
    EventLog().logLent(Level::Info, message, none, ticket);
  }
  if (ticket != 0) deliveryLedger().fired(ticket);
  position_.advancePast(event);
  keepAlive();
}

void Poller::keepAlive() {
  if (++since_ping_ < kEventsPerPing) return;
  since_ping_ = 0;
  notifyWatchdog();
}

TimeValue Poller::refetchPosition(const Event& event) const {
  TimeValue position = position_.at();
  if (auto when = parseRfc3339(event.Timestamp)) {
    TimeValue second = *when;
    second.nanos = 0;
    if (second < position) position = second;
  }
  if (position < cycle_start_) position = cycle_start_;
  return position;
}

// The queued outputs get their time to deliver what this cycle handed out; the position saved is
// the refetch position of the first record one of them has not delivered, when there is one.
void Poller::settleDelivery() {
  DeliveryLedger& ledger = deliveryLedger();
  const auto limit = stopRequested() ? std::chrono::nanoseconds(kStopDrainLimit)
                                     : std::chrono::nanoseconds(kDeliveryDrainLimit);
  const auto deadline = clock_.monotonic() + limit;
  // Short slices: a failure ends the wait early, and the watchdog is kept fed. A stop seen
  // meanwhile ends it within the stop's one drain limit.
  const auto stop_overdue = [this] {
    return stopRequested() && std::chrono::steady_clock::now() >= stopDrainEnd();
  };
  while (ledger.firstUndelivered() && !ledger.firstFailure() && clock_.monotonic() < deadline &&
         !stop_overdue()) {
    EventLog().flushHooks(std::chrono::milliseconds(250));
    if (slack_) slackSender().waitIdle(std::chrono::milliseconds(250));
    notifyWatchdog();
  }
  const auto first = ledger.firstUndelivered();
  if (first && *first >= first_ticket_ && *first - first_ticket_ < refetch_.size()) {
    holdDelivery(refetch_[*first - first_ticket_]);
  } else {
    if (stopped_at_) {
      position_.holdAt(*stopped_at_);
      state_.LastTimestamp = position_.at();
    }
    if (!first) resumeDelivery();
  }
  ledger.clear();
  refetch_.clear();
  first_ticket_ = 0;
  stopped_at_.reset();
}

// Said once when the hold begins; the wait before the next request grows while it lasts.
void Poller::holdDelivery(const TimeValue& position) {
  position_.holdAt(position);
  state_.LastTimestamp = position_.at();
  hold_wait_ = held_since_ ? std::min<std::chrono::nanoseconds>(hold_wait_ * 2, kLongestHoldWait)
                           : std::chrono::nanoseconds(kFirstHoldWait);
  if (held_since_) return;
  held_since_ = clock_.monotonic();
  metrics().poll().held_since_unix_ns.store(clock_.now().unixNanos(), std::memory_order_relaxed);
  const auto failure = deliveryLedger().firstFailure();
  Fields fields{{"StartDate", position}};
  if (failure) {
    fields.set("output", failure->output);
    fields.set("error", failure->error);
  } else {
    fields.set("error", Error{"records still queued when the time to deliver them ran out", {}});
  }
  AppLogger().warning("Delivery held: the position stays at the first record not delivered",
                      std::move(fields));
}

void Poller::resumeDelivery() {
  if (!held_since_) return;
  const auto held_for = clock_.monotonic() - *held_since_;
  held_since_.reset();
  hold_wait_ = {};
  metrics().poll().held_since_unix_ns.store(0, std::memory_order_relaxed);
  AppLogger().info(
      "Delivery resumed",
      {{"held_seconds", static_cast<std::int64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(held_for).count())}});
}

std::chrono::steady_clock::time_point Poller::stopDrainEnd() {
  if (!stop_drain_end_) stop_drain_end_ = std::chrono::steady_clock::now() + kStopDrainLimit;
  return *stop_drain_end_;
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
  notifyStopping();
  const int signal = stopSignal();
  AppLogger().info(fmt::format("Stopping on signal {} . . .", signal));
  const auto deadline = stopDrainEnd();
  const auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  bool delivered = EventLog().flushHooks(left());
  delivered = AppLogger().flushHooks(left()) && delivered;
  // Only a configured webhook has a sender: asking another would make one (and its series).
  if (slack_) delivered = slackSender().waitIdle(left()) && delivered;
  delivered = reporter().flush(left()) && delivered;
  if (!delivered) AppLogger().warning("Stopped before every output had sent what it held");
  EventLog().flush();
  AppLogger().flush();
  endBySignal(signal);
}

void runEvents(ApiSettings api) {
  installStopSignals();
  // The loop writes the gathered lines before each save of the position. When both logs write to
  // one output (verbose), each line goes at once, so the two stay in the order they were logged.
  EventLog().gatherLines(EventLog().output() != AppLogger().output());
  Poller poller(systemClock(), std::move(api));
  poller.run();
}

}  // namespace kestrune
