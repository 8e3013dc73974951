#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "log/fields.hpp"
#include "log/hook.hpp"
#include "log/level.hpp"
#include "log/record.hpp"

namespace kestrune {

class Clock;

// Settings of the text line format.
struct TextSettings {
  bool colors_on_terminal = true;  // console line format when the output is a terminal
  bool timestamp = true;           // "time" pair first
  bool sorted = true;              // fields by key, byte by byte; else insertion order
  bool quote_empty = false;        // empty values as "" rather than nothing

  static TextSettings defaults() { return {}; }
  static TextSettings eventLog() { return {false, false, false, true}; }
};

enum class LineFormat { Text, Json };

// A logger with a level, a line format, an output file descriptor and hooks per level.
// Each record costs one formatting pass into a reused buffer and one write.
class Logger {
 public:
  explicit Logger(int fd = 2);

  // Set-up; used before the polling loop starts.
  void setOutput(int fd);
  void setLevel(Level level);
  void setTextFormat(TextSettings settings);
  void setJsonFormat();
  void addHook(HookPtr hook);
  void setClock(Clock* clock);  // tests only need this to pin the time; nullptr = system clock

  Level level() const { return level_.load(std::memory_order_relaxed); }
  bool enabled(Level level) const { return level <= this->level(); }

  // Makes a record and handles it: hooks in attachment order, then the line. Panic and fatal
  // end the process (status 2 and 1) after the line is written.
  void log(Level level, std::string message, Fields fields = {},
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

  // Formats a record in this logger's current line format (the syslog output sends that text).
  void formatLine(const Record& record, std::string& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<Level> level_{Level::Info};
};

// The application log: the program's own diagnostics, on standard output.
Logger& AppLogger();
// The event log: forwarded events and the outputs attached to it.
Logger& EventLog();

}  // namespace kestrune
