#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "log/hook.hpp"
#include "log/logger.hpp"
#include "util/clock.hpp"
#include "util/unique_fd.hpp"

namespace kestrune::testing {

// Everything a logger writes goes to an unlinked temporary file that the test reads back.
// Either owns a fresh logger (logger()) or, given one such as EventLog(), points it at the file
// for the capture's lifetime and restores its earlier output afterwards.
class LogCapture {
 public:
  LogCapture();
  explicit LogCapture(Logger& target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& logger() { return *target_; }
  int fd() const { return fd_.get(); }
  // All bytes written so far.
  std::string text() const;
  // The lines written so far, without their line feeds.
  std::vector<std::string> lines() const;

 private:
  UniqueFd fd_;  // outlives the logger that writes to it
  std::unique_ptr<Logger> owned_;
  Logger* target_ = nullptr;
  int previous_fd_ = -1;
};

// A hook that keeps a copy of every record it takes, answering success or a fixed error.
class RecordingHook : public Hook {
 public:
  explicit RecordingHook(std::vector<Level> levels = allLevels(), std::string fail_with = {});

  std::span<const Level> levels() const override { return levels_; }
  Outcome fire(const Record& record) override;

  // From now on answer this error (empty: success).
  void failWith(std::string message);

  std::vector<Record> records() const;
  std::vector<std::string> messages() const;

  static std::vector<Level> allLevels();

 private:
  std::vector<Level> levels_;
  std::string fail_with_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Attaches a new RecordingHook to logger and returns it; the logger owns it.
RecordingHook& attachRecordingHook(Logger& logger,
                                   std::vector<Level> levels = RecordingHook::allLevels(),
                                   std::string fail_with = {});

}  // namespace kestrune::testing
