#pragma once
#include <chrono>
#include <memory>

#include "util/error.hpp"

namespace kestrune {

// Where failures are reported. capture() returns at once; delivery happens elsewhere.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void capture(const Error& error) = 0;
  // Waits until every captured report is delivered or the limit has passed; true when all were.
  virtual bool flush(std::chrono::milliseconds limit) = 0;
};

using ErrorReporterPtr = std::unique_ptr<ErrorReporter>;

// A reporter that accepts every capture and sends nothing.
ErrorReporterPtr makeDroppingReporter();

// The process-wide reporter; one that drops everything until another is installed.
ErrorReporter& reporter();
// Installs a reporter (start-up, or a recording fake in tests); returns the previous one.
ErrorReporterPtr installReporter(ErrorReporterPtr next);

}  // namespace kestrune
