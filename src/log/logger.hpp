#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "log/fields.hpp"
#include "log/hook.hpp"
#include "log/level.hpp"
#include "log/line_format.hpp"
#include "log/record.hpp"

namespace kestrune {

class Clock;

enum class LineFormat { Text, Json };

// A logger with a level, a line format, an output file descriptor and hooks per level.
// Each record costs one formatting pass into a reused buffer and one write (or a share of one, when
// lines are gathered).
class Logger {
 public:
  explicit Logger(int fd = 2);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Set-up; used before the polling loop starts.
  void setOutput(int fd);
  void setLevel(Level level);
  void setTextFormat(TextSettings settings);
  void setJsonFormat();
  void addHook(HookPtr hook);
  // Gives every hook up to `limit` in all to send what it holds queued; true when all are empty.
  bool flushHooks(std::chrono::milliseconds limit);
  void setClock(Clock* clock);  // tests only need this to pin the time; nullptr = system clock
  // When on and the output is not a terminal, info lines are gathered and written in larger
  // pieces: when 64 KiB wait, with the next line of another level, at flush() and before the
  // process ends by a fatal or panic record. Off writes what is gathered.
  void gatherLines(bool on);
  // Writes the gathered lines now, and has every hook write out what it holds back for a
  // larger write.
  void flush();

  int output() const;
  Level level() const { return level_.load(std::memory_order_relaxed); }
  bool enabled(Level level) const { return level <= this->level(); }

  // Makes a record and handles it: hooks in attachment order, then the line. Panic and fatal
  // end the process (status 2 and 1) after the line is written.
  void log(Level level, std::string message, Fields fields = {},
           std::source_location location = std::source_location::current());

  // As log(), with a message and fields the caller lends and gets back unchanged: a caller that
  // fills the same ones for every event keeps their buffers instead of building new ones each time.
  // A forwarded event's record carries the ticket that names it to the delivery ledger.
  void logLent(Level level, std::string& message, Fields& fields, std::uint64_t ticket = 0,
               std::source_location location = std::source_location::current());

  void error(std::string message, Fields fields = {},
             std::source_location location = std::source_location::current()) {
    log(Level::Error, std::move(message), std::move(fields), location);
  }
  void warning(std::string message, Fields fields = {},
               std::source_location location = std::source_location::current()) {
    log(Level::Warning, std::move(message), std::move(fields), location);
  }
  void info(std::string message, Fields fields = {},
            std::source_location location = std::source_location::current()) {
    log(Level::Info, std::move(message), std::move(fields), location);
  }
  void debug(std::string message, Fields fields = {},
             std::source_location location = std::source_location::current()) {
    log(Level::Debug, std::move(message), std::move(fields), location);
  }
  [[noreturn]] void fatal(std::string message, Fields fields = {},
                          std::source_location location = std::source_location::current());
  [[noreturn]] void panic(std::string message, Fields fields = {},
                          std::source_location location = std::source_location::current());

  // Replaces out with the record's line in this logger's current line format, line feed included
  // (the syslog output sends that text). Allocates nothing once out has grown.
  void formatLine(const Record& record, std::string& out) const;

 private:
  void handle(Record& record);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<Level> level_{Level::Info};
};

// The application log: the program's own diagnostics, on standard output.
Logger& AppLogger();
// The event log: forwarded events and the outputs attached to it.
Logger& EventLog();

}  // namespace kestrune
