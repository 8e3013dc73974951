#include "report/error_reporter.hpp"

namespace kestrune {
namespace {

class DroppingReporter final : public ErrorReporter {
 public:
  void capture(const Error&) override {}
  bool flush(std::chrono::milliseconds) override { return true; }
};

ErrorReporterPtr& current() {
  static ErrorReporterPtr instance = std::make_unique<DroppingReporter>();
  return instance;
}

}  // namespace

ErrorReporter& reporter() { return *current(); }

ErrorReporterPtr installReporter(ErrorReporterPtr next) {
  if (!next) next = std::make_unique<DroppingReporter>();
  current().swap(next);
  return next;
}

}  // namespace kestrune
