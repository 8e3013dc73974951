/*
 * Each body is appended through a JsonWriter straight into a local string that is then returned,
 * so the order of the key calls is the order of members on the wire.
 */
#include "api/json_encode.hpp"

#include <optional>
#include <vector>

#include "json/json_writer.hpp"

namespace kestrune {
namespace {

void writeSourceList(JsonWriter& w, std::string_view key,
                     const std::optional<std::vector<std::string>>& list) {
  w.key(key);
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& item : *list) w.string(item);
  w.endArray();
}

}  // namespace

std::string encodeEventRequest(const eventRequest& request) {
  std::string out;
  out.reserve(160);
  JsonWriter w(out);
  w.beginObject();
  w.key("start_timestamp").string(request.StartTS);
  w.key("end_timestamp").string(request.EndTS);
  w.key("minimum_severity").integer(request.MinimumSeverity);
  writeSourceList(w, "exclude_sources", request.ExcludeSources);
  writeSourceList(w, "include_sources", request.IncludeSources);
  w.endObject();
  return out;
}

std::string encodeLoginBody(std::string_view apiKey) {
  std::string out;
  // The fixed text around the key takes 30 bytes, so a key that needs no escapes fits without a
  // second allocation.
  out.reserve(apiKey.size() + 32);
  JsonWriter w(out);
  w.beginObject();
  w.key("api_key").string(apiKey);
  w.key("version").string("1.0");
  w.endObject();
  return out;
}

}  // namespace kestrune
