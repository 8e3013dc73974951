#include "outputs/syslog_output.hpp"

#include <unistd.h>

#include "outputs/syslog_priority.hpp"
#include "util/clock.hpp"
#include "util/host_name.hpp"
#include "util/local_zone.hpp"

namespace kestrune {

SyslogOutput::SyslogOutput(SyslogWriter writer, SyslogSettings settings, SyslogOrigin origin,
                           OutputEnv env)
    : writer_(std::move(writer)),
      settings_(std::move(settings)),
      origin_(std::move(origin)),
      env_(std::move(env)),
      counters_(env_.countersRef()) {}

TimeValue SyslogOutput::headerTime() {
  TimeValue now = env_.clockRef().now();
  if (now.unix_seconds != zone_second_) {
    zone_second_ = now.unix_seconds;
    zone_offset_ = static_cast<std::int16_t>(localZoneAt(now.unix_seconds).offset_minutes);
  }
  now.zone = ZoneKind::Fixed;
  now.offset_minutes = zone_offset_;
  return now;
}

Outcome SyslogOutput::fire(const Record& record) {
  const auto severity = syslogSeverity(record.level);
  if (!severity) return Outcome::delivered();
  std::lock_guard lock(mutex_);
  std::string_view line = record.line;
  if (settings_.body == SyslogBody::Message) {
    line = record.message;
  } else if (line.empty()) {  // handed over directly rather than by the logger
    if (settings_.format_line) settings_.format_line(record, line_);
    line = line_;
  }
  if (line.empty() || line.back() != '\n') {
    if (line.data() != line_.data()) line_.assign(line);
    line_.push_back('\n');
    line = line_;
  }
  message_.clear();
  const int priority = messagePriority(settings_.priority, *severity);
  if (writer_.local()) {
    appendLocalMessage(message_, priority, headerTime(), origin_, line);
  } else {
    appendNetworkMessage(message_, priority, headerTime(), origin_, line);
  }
  auto written = writer_.write(message_);
  bump(written ? counters_.sent : counters_.failed);
  return written ? Outcome::delivered() : Outcome::retry(std::move(written.error()));
}

bool SyslogOutput::flush(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  writer_.close();
  return true;
}

Result<HookPtr> makeSyslogOutput(SyslogSettings settings, OutputEnv env) {
  SyslogWriter writer(std::move(settings.target));
  if (auto connected = writer.connect(); !connected) return std::unexpected(connected.error());
  SyslogOrigin origin;
  origin.tag = std::move(settings.tag);
  origin.pid = static_cast<int>(::getpid());
  if (auto host = hostName()) {
    origin.host = std::move(*host);
  } else {
    origin.host = writer.localAddress();
  }
  return std::make_unique<SyslogOutput>(std::move(writer), std::move(settings), std::move(origin),
                                        std::move(env));
}

}  // namespace kestrune
