#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_writer.hpp"

namespace kestrune::sim {

enum class Kind : std::uint8_t { Sensor, Client, AccessPoint, Bluetooth, CellTower };

// The value of "source" for events of a kind.
std::string_view sourceOf(Kind kind);

// The simulated console's events: event k happens at origin + k / rate seconds, and everything
// about it follows from (seed, k), so two runs with the same flags serve the same events.
class Timeline {
 public:
  Timeline(std::uint64_t seed, double rate, std::int64_t originNs);

  // Nanoseconds since the Unix epoch at which event k happens.
  std::int64_t timeOf(std::int64_t k) const;
  // The first event at or after the instant ns.
  std::int64_t firstAtOrAfter(std::int64_t ns) const;

  // What filters look at, without building the event.
  struct Traits {
    Kind kind;
    std::int8_t severity;
  };
  Traits traits(std::int64_t k) const;

  // KindMembers: the members event k's kind uses. EveryMember: all 46, with text that holds
  // quotes, "<", ">", "&" and non-ASCII letters, as the busiest real answers do.
  enum class Fill { KindMembers, EveryMember };
  // Writes event k as a JSON object.
  void writeEvent(JsonWriter& json, std::int64_t k, Fill fill = Fill::KindMembers) const;

 private:
  std::uint64_t hash(std::int64_t k, std::uint64_t salt) const;

  std::uint64_t seed_;
  long double rate_;
  std::int64_t originNs_;
};

// RFC 3339 text in UTC with milliseconds, such as 2026-01-01T00:00:00.250Z.
std::string rfc3339Millis(std::int64_t ns);

// A whole events answer of count events starting at originNs, every member of each filled.
std::string generateAnswer(const Timeline& timeline, std::int64_t count);

}  // namespace kestrune::sim
