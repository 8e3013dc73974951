#include <vector>

#include "log/json_layout.hpp"
#include "log/level.hpp"
#include "log/line_format.hpp"
#include "log/value_text.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

// The fixed members are the line formats' fixed pairs, their texts passed in that order; a field
// of one of their keys goes under "fields.", winning over a field already named so.
constexpr const auto& kFixed = kLineFixedKeys;
constexpr const auto& kMoved = kLineMovedKeys;

void layOut(const Fields& fields, JsonLayout& layout) {
  thread_local std::vector<JsonMember> members;
  members.clear();
  std::uint32_t source = 0;
  for (const auto& entry : fields) {
    JsonMember member{entry.first, source++, 1};
    for (std::size_t i = 0; i < std::size(kFixed); ++i) {
      if (member.key == kFixed[i]) member = {kMoved[i], member.source, 2};
    }
    members.push_back(member);
  }
  for (const std::string_view key : kFixed) members.push_back({key, source++, 0});
  layOutJson(members, "{", "", layout);
}

}  // namespace

void formatJson(const Record& record, std::string& out) {
  thread_local JsonLayouts layouts;
  thread_local std::string time;
  time.clear();
  appendRfc3339(time, record.time);
  const JsonLayout& layout = layouts.get(record.fields, layOut);
  const std::string_view fixed[] = {time, record.message, levelName(record.level)};
  appendLaidOutJson(out, layout, record.fields, fixed);
  out.append("}\n");
}

}  // namespace kestrune
