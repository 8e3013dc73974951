#include <array>
#include <vector>

#include "log/line_format.hpp"
#include "log/value_text.hpp"
#include "util/append_int.hpp"
#include "util/json_writer.hpp"
#include "util/time_format.hpp"

namespace kestrune {

namespace {

// Each member's key as it is written ("key": with the comma before all but the first), made once
// per sequence of keys: the events of one kind have the same keys, so only the values are escaped
// per line. A few sequences are kept, one slot each by their number.
const std::vector<std::string>& writtenKeys(const std::vector<LineField>& members,
                                            std::uint64_t keySequence) {
  struct Written {
    std::uint64_t keySequence = 0;
    std::vector<std::string> keys;
  };
  thread_local std::array<Written, 8> slots;
  Written& slot = slots[keySequence % slots.size()];
  if (slot.keySequence == keySequence && slot.keys.size() == members.size()) return slot.keys;
  slot.keys.resize(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::string& text = slot.keys[i];
    text.clear();
    if (i > 0) text.push_back(',');
    appendJsonString(text, members[i].key);
    text.push_back(':');
  }
  slot.keySequence = keySequence;
  return slot.keys;
}

}  // namespace

void formatJson(const Record& record, std::string& out) {
  thread_local std::vector<LineField> members;
  thread_local std::string time;
  members.clear();
  time.clear();
  appendRfc3339(time, record.time);
  collectLineFields(record.fields, members);
  members.emplace_back("time", nullptr, time);
  members.emplace_back("msg", nullptr, record.message);
  members.emplace_back("level", nullptr, levelName(record.level));
  const std::vector<std::string>& keys = writtenKeys(members, sortByKey(members));

  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    out.append(keys[i]);
    const LineField& m = members[i];
    if (m.value) {
      appendJsonValue(out, *m.value);
    } else {
      appendJsonString(out, m.text);
    }
  }
  out.append("}\n");
}

}  // namespace kestrune
