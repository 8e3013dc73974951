#include <vector>

#include "log/line_format.hpp"
#include "log/value_text.hpp"
#include "util/append_int.hpp"
#include "util/json_writer.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

void appendJsonValue(std::string& out, const FieldValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { appendJsonString(out, s); }
    void operator()(std::int64_t v) const { appendInt(out, v); }
    void operator()(bool v) const { out.append(v ? "true" : "false"); }
    void operator()(const Error& e) const { appendJsonString(out, e.message); }
    void operator()(const TimeValue& t) const {
      thread_local std::string text;
      text.clear();
      appendRfc3339(text, t);
      appendJsonString(out, text);
    }
  };
  std::visit(Visitor{out}, value);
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
  sortByKey(members);

  out.push_back('{');
  bool first = true;
  for (const LineField& m : members) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, m.key);
    out.push_back(':');
    if (m.value) {
      appendJsonValue(out, *m.value);
    } else {
      appendJsonString(out, m.text);
    }
  }
  out.append("}\n");
}

}  // namespace kestrune
