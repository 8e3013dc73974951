#include "api/events.hpp"

#include <string>

#include "api/api_call.hpp"
#include "api/auth.hpp"
#include "api/http_client.hpp"
#include "api/json_encode.hpp"
#include "api/url.hpp"
#include "log/logger.hpp"

namespace kestrune {
namespace {

constexpr auto kWindow = std::chrono::hours(24);
constexpr int kAttempts = 3;

std::string encodeRequest(const ApiSettings& settings, const TimeValue& start,
                          const TimeValue& end) {
  eventRequest request;
  // nanos are never negative, so unix_seconds is the start rounded down.
  request.StartTS = std::to_string(start.unix_seconds);
  request.EndTS = std::to_string(end.unix_seconds);
  request.MinimumSeverity = settings.minimum_severity;
  request.ExcludeSources = settings.exclude_sources;
  request.IncludeSources = settings.include_sources;
  return encodeEventRequest(request);
}

}  // namespace

Result<std::uint64_t> EventList(const ApiSettings& settings, TimeValue startDate,
                                const EventSink& sink, Clock& clock, ListedWindow* window) {
  // More than 24 hours back (exactly 24 is not more). Measured back from now, which is never near
  // the limits, where a start read from a state file may be.
  if (startDate < clock.now() - kWindow) {
    AppLogger().info("Requested start date was too early; defaulting to the last 24 hours.");
    startDate = clock.now() - kWindow;
  }

  auto url = operationURL(settings.url, "events");
  if (!url) return reported(std::move(url.error()));

  // One body and one client for every attempt: same window, and cookies carry over.
  TimeValue end;  // the request names whole seconds
  end.unix_seconds = clock.now().unix_seconds;
  if (window) {
    window->start = {startDate.unix_seconds, 0, ZoneKind::Utc, 0};
    window->end = end;
    window->consoleTime.reset();
  }
  const std::string body = encodeRequest(settings, startDate, end);
  ApiClient client = NewApiClient(settings);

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
      // refresh that failed is said (the API layer counts it): it is why the list may fail next.
      if (auto refreshed = RefreshToken(settings); !refreshed) {
        if (refreshed.error().kind == ErrorKind::AbandonedForStop)
          return std::unexpected(refreshed.error());
        AppLogger().error("Token refresh failed", {{"error", refreshed.error()}});
      }
      --attempts;
      continue;
    }
    if (reply->error.Status == "error") {
      // The console's own words, or what was answered when it gave none.
      if (reply->error.Message.empty()) {
        return reported(
            Error{"events answer: status \"error\" without a message: " + reply->described,
                  ErrorKind::Api});
      }
      return reported(Error{reply->error.Message, ErrorKind::Api});
    }
    if (!reply->jsonSuccess) return reported(unexpectedAnswer("events", *reply));
    return handed;
  }
  return std::uint64_t{0};
}

}  // namespace kestrune
