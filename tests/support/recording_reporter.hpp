#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "report/error_reporter.hpp"

namespace kestrune::testing {

// An error reporter that keeps every captured error; installed for the lifetime of the object
// and the previous reporter put back afterwards.
class RecordingReporter {
 public:
  RecordingReporter();
  ~RecordingReporter();
  RecordingReporter(const RecordingReporter&) = delete;
  RecordingReporter& operator=(const RecordingReporter&) = delete;

  // The messages captured so far, in order.
  std::vector<std::string> messages() const;

  // Checks that an error text matches pattern (exactly, or by prefix when pattern ends in "*")
  // and that exactly one report, that very text, arrived after the first `before` ones.
  void expectReportedOnce(const std::string& text, const std::string& pattern,
                          std::size_t before) const;

 private:
  class Sink;
  Sink* sink_;  // owned by the process-wide slot while installed
  ErrorReporterPtr previous_;
};

}  // namespace kestrune::testing
