#include "api/events.hpp"

#include <string>

#include "api/api_call.hpp"
#include "api/auth.hpp"
#include "api/http_client.hpp"
#include "api/json_encode.hpp"
#include "api/url.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "util/metrics.hpp"

namespace kestrune {
namespace {

constexpr std::int64_t kWindowSeconds = 24 * 60 * 60;
constexpr int kAttempts = 3;

// True when more than 24 hours lie between start and now (exactly 24 is not more).
bool olderThanWindow(const TimeValue& start, const TimeValue& now) {
  std::int64_t seconds = 0;
  // Too far apart to subtract: a start that far back is beyond any window, one that far ahead is
  // in the future.
  if (__builtin_sub_overflow(now.unix_seconds, start.unix_seconds, &seconds)) {
    return start.unix_seconds < 0;
  }
  if (seconds != kWindowSeconds) return seconds > kWindowSeconds;
  return now.nanos > start.nanos;
}

std::string encodeRequest(const TimeValue& start, const TimeValue& end) {
  const Store& settings = config();
  eventRequest request;
  // nanos are never negative, so unix_seconds is the start rounded down.
  request.StartTS = std::to_string(start.unix_seconds);
  request.EndTS = std::to_string(end.unix_seconds);
  request.MinimumSeverity = settings.getInt("minimum_severity");
  request.ExcludeSources = settings.getOptionalStringList("exclude_sources");
  request.IncludeSources = settings.getOptionalStringList("include_sources");
  return encodeEventRequest(request);
}

}  // namespace

Result<std::uint64_t> EventList(TimeValue startDate, const EventSink& sink, Clock& clock,
                                ListedWindow* window) {
  if (olderThanWindow(startDate, clock.now())) {
    AppLogger().info("Requested start date was too early; defaulting to the last 24 hours.");
    startDate = clock.now();
    startDate.unix_seconds -= kWindowSeconds;
  }

  auto url = apiOperationURL("events");
  if (!url) return reported(std::move(url.error()));

  // One body and one client for every attempt: same window, and cookies carry over.
  TimeValue end;  // the request names whole seconds
  end.unix_seconds = clock.now().unix_seconds;
  if (window) {
    window->start = {startDate.unix_seconds, 0, ZoneKind::Utc, 0};
    window->end = end;
    window->consoleTime.reset();
  }
  const std::string body = encodeRequest(startDate, end);
  ApiClient client = NewApiClient();

  for (int attempts = kAttempts; attempts > 0;) {
    client.setBearerToken(JWT.AccessToken);
    std::uint64_t handed = 0;
    auto reply = callForEvents(client, *url, body, [&](const Event& event) {
      if (!sink(event)) return false;
      ++handed;
      return true;
    });
    if (!reply) return reported(std::move(reply.error()));
    if (window && reply->dateSeconds) {
      window->consoleTime = TimeValue{*reply->dateSeconds, 0, ZoneKind::Utc, 0};
    }
    if (reply->status == 401) {
      AppLogger().info("API Token expired, refreshing . . .");
      // The next attempt goes ahead either way (its answer tells whether the token is good), but a
      // refresh that failed is said and counted: it is why the list may fail next.
      auto& refreshes = metrics().api("refresh");
      bump(refreshes.calls);
      if (auto refreshed = RefreshToken(); !refreshed) {
        if (refreshed.error().kind == kAbandonedForStop) return std::unexpected(refreshed.error());
        bump(refreshes.failures);
        AppLogger().error("Token refresh failed", {{"error", refreshed.error()}});
      }
      --attempts;
      continue;
    }
    if (reply->error.Status == "error") return reported(Error{reply->error.Message, "api"});
    if (!reply->jsonSuccess) return reported(unexpectedAnswer("events", *reply));
    return handed;
  }
  return std::uint64_t{0};
}

Result<std::vector<Event>> EventList(TimeValue startDate, Clock& clock, ListedWindow* window) {
  std::vector<Event> events;
  auto listed = EventList(
      startDate,
      [&](const Event& event) {
        events.push_back(event);
        return true;
      },
      clock, window);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return events;
}

}  // namespace kestrune
