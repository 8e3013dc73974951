#include "report/error_reporter.hpp"

namespace kestrune {
namespace {

class DroppingReporter final : public ErrorReporter {
 public:
  void capture(const Error&) override {}
  bool flush(std::chrono::milliseconds) override { return true; }
};

ErrorReporterPtr& current() {
  static ErrorReporterPtr instance = makeDroppingReporter();
  return instance;
}

}  // namespace

ErrorReporterPtr makeDroppingReporter() { return std::make_unique<DroppingReporter>(); }

ErrorReporter& reporter() { return *current(); }

ErrorReporterPtr installReporter(ErrorReporterPtr next) {
  if (!next) next = makeDroppingReporter();
  current().swap(next);
  return next;
}

}  // namespace kestrune
