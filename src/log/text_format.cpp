#include <vector>

#include "log/line_format.hpp"
#include "log/value_text.hpp"
#include "util/time_format.hpp"

namespace kestrune {

void formatText(const Record& record, const TextSettings& settings, std::string& out) {
  thread_local std::vector<LineField> fields;
  thread_local std::string time;
  fields.clear();
  collectLineFields(record.fields, fields);
  if (settings.sorted) sortByKey(fields);

  if (settings.timestamp) {
    time.clear();
    appendRfc3339(time, record.time);
    out.append("time=");
    appendQuoted(out, time, settings.quote_empty);
    out.push_back(' ');
  }
  out.append("level=");
  appendQuoted(out, levelName(record.level), settings.quote_empty);
  if (!record.message.empty()) {
    out.append(" msg=");
    appendQuoted(out, record.message, settings.quote_empty);
  }
  for (const LineField& f : fields) {
    out.push_back(' ');
    out.append(f.key);
    out.push_back('=');
    appendQuotedValue(out, *f.value, settings.quote_empty);
  }
  out.push_back('\n');
}

}  // namespace kestrune
