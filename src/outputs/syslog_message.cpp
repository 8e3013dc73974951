#include "outputs/syslog_message.hpp"

#include "util/append_int.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

void appendPriority(std::string& out, int priority) {
  out.push_back('<');
  appendInt(out, priority);
  out.push_back('>');
}

// "tag[pid]: line"
void appendTagAndLine(std::string& out, const SyslogOrigin& origin, std::string_view line) {
  out.append(origin.tag);
  out.push_back('[');
  appendInt(out, origin.pid);
  out.append("]: ");
  out.append(line);
}

}  // namespace

void appendNetworkMessage(std::string& out, int priority, const TimeValue& now,
                          const SyslogOrigin& origin, std::string_view line) {
  // No space after ">": RFC 3164 and 5424 parsers read the time right after the priority.
  appendPriority(out, priority);
  appendRfc3339(out, now);
  out.push_back(' ');
  out.append(origin.host);
  out.push_back(' ');
  appendTagAndLine(out, origin, line);
}

void appendLocalMessage(std::string& out, int priority, const TimeValue& now,
                        const SyslogOrigin& origin, std::string_view line) {
  appendPriority(out, priority);
  appendStamp(out, now);
  out.push_back(' ');
  appendTagAndLine(out, origin, line);
}

}  // namespace kestrune
