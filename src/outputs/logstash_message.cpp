#include "outputs/logstash_message.hpp"

#include "log/level.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

// The fixed members, in the order their texts are passed; "type" only with an application name.
constexpr std::string_view kFixed[] = {"@timestamp", "@version", "level", "message", "type"};
// Field keys that a fixed member would hide, and where such a field goes instead (winning over a
// field that already carries the new name).
struct Move {
  std::string_view key;
  std::string_view moved_to;
};
constexpr Move kMoves[] = {
    {"message", "fields.message"}, {"level", "fields.level"}, {"type", "fields.type"}};

}  // namespace

void LogstashMessage::layOut(const Fields& fields, bool with_type, JsonLayout& layout) {
  enum Rank : std::uint8_t { kHidden, kField, kMoved };
  const std::size_t moves = with_type ? std::size(kMoves) : std::size(kMoves) - 1;
  members_.clear();
  std::uint32_t source = 0;
  for (const auto& entry : fields) {
    JsonMember member{entry.first, source++, kField};
    if (member.key == "@version" || member.key == "@timestamp") member.rank = kHidden;
    for (std::size_t m = 0; m < moves; ++m) {
      if (member.key == kMoves[m].key) member = {kMoves[m].moved_to, member.source, kMoved};
    }
    members_.push_back(member);
  }
  const std::size_t fixed = with_type ? std::size(kFixed) : std::size(kFixed) - 1;
  for (std::size_t i = 0; i < fixed; ++i) members_.push_back({kFixed[i], source++, kField});
  layOutJson(members_, "{", "", layout);
}

void LogstashMessage::build(const Record& record, std::string_view app_name, std::string& out) {
  const bool with_type = !app_name.empty();
  if (with_type != layouts_with_type_) {
    layouts_ = JsonLayouts();
    layouts_with_type_ = with_type;
  }
  const JsonLayout& layout = layouts_.get(record.fields, [&](const Fields& fields, JsonLayout& added) {
    layOut(fields, with_type, added);
  });
  time_.clear();
  appendRfc3339(time_, record.time);
  const std::string_view fixed[] = {time_, "1", levelName(record.level), record.message, app_name};
  out.clear();
  appendLaidOutJson(out, layout, record.fields, fixed);
  out.append("}\n");
}

}  // namespace kestrune
