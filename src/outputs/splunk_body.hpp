#pragma once
#include <cstdint>
#include <string>

#include "log/record.hpp"

namespace kestrune {

// What every event posted to one collector carries besides the record itself.
struct SplunkEnvelope {
  std::string host;
  std::string source;
  std::string sourcetype;
  std::string index;
};

// Appends the collector's body for one record, compact JSON without a trailing line feed:
// {"time":<sent_at seconds>,"host":..,"source":..,"sourcetype":..,"index":..,"event":{..}}.
// "event" holds "message", "time" (the record's time text form with its m=+ suffix), "level" and
// every field under its own key, a field of one of those three names taking the member's place;
// members sorted by key, byte by byte. Integers and booleans keep their JSON kinds.
void appendSplunkBody(std::string& out, const Record& record, std::int64_t sent_at,
                      const SplunkEnvelope& envelope);

}  // namespace kestrune
