/*
 * Builds syslog messages and frames them for a stream. SyslogMessageBuilder::build picks the body,
 * makes sure it ends in a line feed, puts the time in the local offset and hands both to the
 * network or local form; appendFramed is a separate step on a finished message. The builder reuses
 * its buffers and remembers the last zone lookup without a lock, so one builder must not serve two
 * threads at once.
 */
#include "outputs/syslog_message.hpp"

#include <utility>

#include "outputs/syslog_priority.hpp"
#include "util/append_int.hpp"
#include "util/local_zone.hpp"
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

// The match is exact and case-sensitive, so "LF" is refused.
Result<SyslogFraming> parseSyslogFraming(std::string_view name) {
  if (name == "lf") return SyslogFraming::Lf;
  if (name == "octet-counted") return SyslogFraming::OctetCounted;
  return fail("syslog.framing \"" + std::string(name) + "\": use lf or octet-counted");
}

void appendFramed(std::string& out, std::string_view message, SyslogFraming framing) {
  if (framing == SyslogFraming::Lf) {
    // Nothing is added here: the message must already end in the line feed that separates it from
    // the next one.
    out.append(message);
    return;
  }
  // The count frames the message: its final line feed would only end up inside it.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Counted after the line feed is gone, so "ab" with its line feed goes out as "2 ab". The count
  // is in bytes, not characters.
  appendInt(out, message.size());
  out.push_back(' ');
  out.append(message);
}

SyslogMessageBuilder::SyslogMessageBuilder(int priority, SyslogOrigin origin, SyslogBody body,
                                           FormatLine format_line)
    : priority_(priority),
      origin_(std::move(origin)),
      body_(body),
      format_line_(std::move(format_line)) {}

TimeValue SyslogMessageBuilder::headerTime(TimeValue now) {
  // The zone is looked up again only when the second changes, in either direction, so a clock set
  // back also gets a fresh offset.
  if (now.unix_seconds != zone_second_) {
    zone_second_ = now.unix_seconds;
    zone_offset_ = static_cast<std::int16_t>(localZoneAt(now.unix_seconds).offset_minutes);
  }
  // A fixed zone makes the header use the offset stored here, such as 120 minutes for +02:00.
  now.zone = ZoneKind::Fixed;
  now.offset_minutes = zone_offset_;
  return now;
}

std::string_view SyslogMessageBuilder::build(const Record& record, int severity, TimeValue now,
                                             bool local) {
  std::string_view line = record.line;
  if (body_ == SyslogBody::Message) {
    line = record.message;
  } else if (line.empty()) {  // handed over directly rather than by the logger
    if (format_line_) format_line_(record, line_);
    line = line_;
  }
  // The empty test comes first because back() needs at least one character; an empty body becomes
  // a lone line feed.
  if (line.empty() || line.back() != '\n') {
    // A line from the record is copied before it is extended, while one already in line_ only
    // grows. Growing may move the buffer, so the view is taken again afterwards.
    if (line.data() != line_.data()) line_.assign(line);
    line_.push_back('\n');
    line = line_;
  }
  message_.clear();
  const int priority = messagePriority(priority_, severity);
  if (local) {
    appendLocalMessage(message_, priority, headerTime(now), origin_, line);
  } else {
    appendNetworkMessage(message_, priority, headerTime(now), origin_, line);
  }
  return message_;
}

}  // namespace kestrune
