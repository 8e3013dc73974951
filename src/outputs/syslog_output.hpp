#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "log/hook.hpp"
#include "outputs/syslog_message.hpp"
#include "outputs/syslog_writer.hpp"
#include "util/metrics.hpp"

namespace kestrune {

class Clock;
class Logger;

struct SyslogOptions {
  SyslogTarget target;
  int priority = 0;  // only its facility bits are used
  std::string tag;   // the program name as invoked
  // Whose line format the body takes for a record handed over directly; the logger that fires the
  // hook lends its own line. nullptr: the event log.
  const Logger* format_from = nullptr;
  Clock* clock = nullptr;  // the header's time; nullptr: the system clock
};

// Sends each record of the event log as one syslog message whose body is the record's line in the
// logger's current format. Runs on the logging thread: the network exchange happens inside fire().
class SyslogHook final : public Hook {
 public:
  SyslogHook(SyslogWriter writer, int priority, SyslogOrigin origin, const Logger& format_from,
             Clock& clock);

  std::span<const Level> levels() const override;
  // Trace records are taken and not sent. A failed send is retried once on a new connection.
  Result<void> fire(const Record& record) override;

  // Records that could not be sent, for the counters.
  std::uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  TimeValue headerTime();

  std::mutex mutex_;  // the writer and the buffers below
  SyslogWriter writer_;
  const int priority_;
  const SyslogOrigin origin_;
  const Logger& format_from_;
  Clock& clock_;
  std::string line_;
  std::string message_;
  // The local zone's offset, looked up once per second of the clock.
  std::int64_t zone_second_ = INT64_MIN;
  std::int16_t zone_offset_ = 0;
  std::atomic<std::uint64_t> lost_{0};
  OutputCounters& counters_ = outputCounters("syslog");
};

// Connects and makes the hook. The host name is the machine's; when it has none, the local
// address of the connection. Errors are those of connecting.
Result<HookPtr> makeSyslogHook(SyslogOptions options);

}  // namespace kestrune
