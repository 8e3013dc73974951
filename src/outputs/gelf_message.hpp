#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/fields.hpp"
#include "log/json_layout.hpp"
#include "log/level.hpp"
#include "log/record.hpp"
#include "util/time_value.hpp"

namespace kestrune {

// A record rendered as a GELF 1.1 message but for the value of "timestamp", which is the time of
// sending and is filled in when the message leaves (completeGelf).
struct GelfDraft {
  std::string json;
  std::size_t timestamp_at = 0;  // where the value of "timestamp" goes in json
};

// Graylog refuses a message whose "short_message" is empty: a blank record message sends this.
inline constexpr std::string_view kGelfBlankMessage = "(empty message)";

// Graylog drops a member named "_id", so the console link (field "id") is also sent under this key.
inline constexpr std::string_view kGelfEventIdKey = "event_id";

// Renders records as GELF 1.1 messages: "version", "host", "short_message", "full_message",
// "timestamp", "level", "facility", "file", "line", then one "_"-prefixed member per extra field
// and record field in ascending byte order of their keys (a record field hides an extra field
// of the same key), "_event_id" beside "_id". One caller at a time: it reuses its scratch space.
class GelfFormatter {
 public:
  GelfFormatter(std::string_view host, Fields extra);

  void render(const Record& record, GelfDraft& out);

 private:
  // The "_" members' order and written names for records with these keys in this order: sorting
  // and escaping the keys was most of a message's cost.
  void layOut(const Fields& fields, JsonLayout& layout);

  std::string head_;  // {"version":"1.1","host":...
  Fields extra_;
  JsonLayouts layouts_;
  std::vector<JsonMember> members_;  // layOut's scratch
};

// Replaces out with the draft's message, its timestamp set to `sent`.
void completeGelf(const GelfDraft& draft, const TimeValue& sent, std::string& out);

// GELF (syslog) severity of a level: panic 1, fatal 2, error 3, warning 4, info 6, debug 7.
int gelfLevel(Level level);

// Seconds since 1970 with the milliseconds as a fraction, in the shortest form: "1700000000",
// "1700000000.5", "1700000000.123".
void appendGelfTimestamp(std::string& out, const TimeValue& time);

// The message without leading and trailing white space (Unicode white space included).
std::string_view trimGelfMessage(std::string_view message);

}  // namespace kestrune
