#include "support/recording_reporter.hpp"

namespace kestrune::testing {

class RecordingReporter::Sink final : public ErrorReporter {
 public:
  void capture(const Error& error) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(error.message);
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

RecordingReporter::RecordingReporter() {
  auto sink = std::make_unique<Sink>();
  sink_ = sink.get();
  previous_ = installReporter(std::move(sink));
}

RecordingReporter::~RecordingReporter() { installReporter(std::move(previous_)); }

std::vector<std::string> RecordingReporter::messages() const { return sink_->messages(); }

}  // namespace kestrune::testing
