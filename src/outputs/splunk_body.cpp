/*
 * Writes one record as a collector event: the envelope by hand in a fixed order, then the event
 * object through a layout that layOut makes from the record's fields. The working buffers are per
 * thread, so concurrent calls share none of them.
 */
#include "outputs/splunk_body.hpp"

#include <variant>
#include <vector>

#include "json/json_writer.hpp"
#include "log/json_layout.hpp"
#include "log/level.hpp"
#include "util/append_int.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

// The fixed members, in the order their texts are passed; a field of the same name takes the
// fixed member's place.
constexpr std::string_view kFixed[] = {"message", "time", "level"};

void layOut(const Fields& fields, JsonLayout& layout) {
  thread_local std::vector<JsonMember> members;
  members.clear();
  std::uint32_t source = 0;
  // Sources count the fields first: with two fields they take 0 and 1, and message, time and level
  // take 2, 3 and 4.
  for (const auto& entry : fields) members.push_back({entry.first, source++, 1});
  for (const std::string_view key : kFixed) members.push_back({key, source++, 0});
  layOutJson(members, "{", "", layout);
}

}  // namespace

void appendSplunkBody(std::string& out, const Record& record, std::int64_t sent_at,
                      const SplunkEnvelope& envelope) {
  thread_local JsonLayouts layouts;
  thread_local std::string time;
  time.clear();
  appendTimeText(time, record.time);
  appendMonotonicSuffix(time, record.monotonic);
  const JsonLayout& layout = layouts.get(record.fields, layOut);

  // SplunkTransport::render cuts {"time":0 off the front by length, so this member must stay first
  // and without spaces.
  out.append("{\"time\":");
  appendInt(out, sent_at);
  out.append(",\"host\":");
  appendJsonString(out, envelope.host);
  out.append(",\"source\":");
  appendJsonString(out, envelope.source);
  out.append(",\"sourcetype\":");
  appendJsonString(out, envelope.sourcetype);
  out.append(",\"index\":");
  appendJsonString(out, envelope.index);
  out.append(",\"event\":");
  // Same order as kFixed, since layOut numbered these members by their place there.
  const std::string_view fixed[] = {record.message, time, levelName(record.level)};
  appendLaidOutJson(out, layout, record.fields, fixed);
  out.append("}}");
}

}  // namespace kestrune
