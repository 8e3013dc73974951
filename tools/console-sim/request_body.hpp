#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::sim {

// The API key of a sign-in body: a JSON object with a string member api_key.
std::optional<std::string> signInKey(std::string_view body);

// What an events request asks for.
struct EventsQuery {
  std::int64_t from = 0;  // seconds, as the console counts them
  std::int64_t to = 0;
  std::int64_t minimumSeverity = 0;
  std::optional<std::vector<std::string>> include, exclude;  // absent or null: no list
};
enum class QueryFault { Malformed, SeverityNotInteger };

// An events body: a JSON object with start_timestamp and end_timestamp (strings of decimal
// digits, or numbers), and optionally minimum_severity (an integer) and include_sources /
// exclude_sources (arrays of strings), each of the optional ones may be null.
std::expected<EventsQuery, QueryFault> readEventsQuery(std::string_view body);

}  // namespace kestrune::sim
