#include "outputs/syslog_output.hpp"

#include <unistd.h>

#include <array>

#include "log/logger.hpp"
#include "outputs/syslog_priority.hpp"
#include "util/clock.hpp"
#include "util/host_name.hpp"
#include "util/local_zone.hpp"

namespace kestrune {
namespace {

constexpr std::array<Level, 7> kAllLevels{Level::Panic, Level::Fatal, Level::Error, Level::Warning,
                                          Level::Info,  Level::Debug, Level::Trace};

}  // namespace

SyslogHook::SyslogHook(SyslogWriter writer, int priority, SyslogOrigin origin,
                       const Logger& format_from, Clock& clock)
    : writer_(std::move(writer)),
      priority_(priority),
      origin_(std::move(origin)),
      format_from_(format_from),
      clock_(clock) {}

std::span<const Level> SyslogHook::levels() const { return kAllLevels; }

TimeValue SyslogHook::headerTime() {
  TimeValue now = clock_.now();
  if (now.unix_seconds != zone_second_) {
    zone_second_ = now.unix_seconds;
    zone_offset_ = static_cast<std::int16_t>(localZoneAt(now.unix_seconds).offset_minutes);
  }
  now.zone = ZoneKind::Fixed;
  now.offset_minutes = zone_offset_;
  return now;
}

Result<void> SyslogHook::fire(const Record& record) {
  const auto severity = syslogSeverity(record.level);
  if (!severity) return {};
  std::lock_guard lock(mutex_);
  std::string_view line = record.line;
  if (line.empty()) {  // handed over directly rather than by the logger
    format_from_.formatLine(record, line_);
    line = line_;
  }
  if (line.empty() || line.back() != '\n') {
    if (line.data() != line_.data()) line_.assign(line);
    line_.push_back('\n');
    line = line_;
  }
  message_.clear();
  const int priority = messagePriority(priority_, *severity);
  if (writer_.local()) {
    appendLocalMessage(message_, priority, headerTime(), origin_, line);
  } else {
    appendNetworkMessage(message_, priority, headerTime(), origin_, line);
  }
  auto written = writer_.write(message_);
  if (!written) lost_.fetch_add(1, std::memory_order_relaxed);
  bump(written ? counters_.sent : counters_.failed);
  return written;
}

Result<HookPtr> makeSyslogHook(SyslogOptions options) {
  SyslogWriter writer(std::move(options.target));
  if (auto connected = writer.connect(); !connected) return std::unexpected(connected.error());
  SyslogOrigin origin;
  origin.tag = std::move(options.tag);
  origin.pid = static_cast<int>(::getpid());
  if (auto host = hostName()) {
    origin.host = std::move(*host);
  } else {
    origin.host = writer.localAddress();
  }
  const Logger& format_from = options.format_from ? *options.format_from : EventLog();
  Clock& clock = options.clock ? *options.clock : systemClock();
  return std::make_unique<SyslogHook>(std::move(writer), options.priority, std::move(origin),
                                      format_from, clock);
}

}  // namespace kestrune
