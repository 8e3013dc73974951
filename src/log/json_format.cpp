#include <vector>

#include "log/line_format.hpp"
#include "log/value_text.hpp"
#include "util/append_int.hpp"
#include "util/json_writer.hpp"
#include "util/time_format.hpp"

namespace kestrune {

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
  sortByKey(members);

  out.push_back('{');
  appendJsonMembers(out, members);
  out.append("}\n");
}

}  // namespace kestrune
