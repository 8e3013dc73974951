#include "outputs/splunk_body.hpp"

#include <variant>
#include <vector>

#include "log/value_text.hpp"
#include "util/append_int.hpp"
#include "util/json_writer.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

bool hasField(const Fields& fields, std::string_view key) { return fields.find(key) != nullptr; }

}  // namespace

void appendSplunkBody(std::string& out, const Record& record, std::int64_t sent_at,
                      const SplunkEnvelope& envelope) {
  thread_local std::vector<LineField> members;
  thread_local std::string time;
  members.clear();
  time.clear();
  appendTimeText(time, record.time);
  appendMonotonicSuffix(time, record.monotonic);

  for (const auto& [key, value] : record.fields) members.emplace_back(key, &value);
  // A field of the same name takes the fixed member's place.
  if (!hasField(record.fields, "message")) members.emplace_back("message", nullptr, record.message);
  if (!hasField(record.fields, "time")) members.emplace_back("time", nullptr, time);
  if (!hasField(record.fields, "level")) {
    members.emplace_back("level", nullptr, levelName(record.level));
  }
  sortByKey(members);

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
  out.append(",\"event\":{");
  appendJsonMembers(out, members);
  out.append("}}");
}

}  // namespace kestrune
