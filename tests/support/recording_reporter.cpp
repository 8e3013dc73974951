/*
 * Swaps a recording sink into the process-wide reporter slot and puts the earlier reporter back on
 * destruction. The sink locks its list, so errors may be captured on one thread while a test reads
 * them on another.
 */
#include "support/recording_reporter.hpp"

#include <gtest/gtest.h>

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
  // The raw pointer is taken before ownership moves to the slot, as messages() needs it later.
  sink_ = sink.get();
  previous_ = installReporter(std::move(sink));
}

RecordingReporter::~RecordingReporter() { installReporter(std::move(previous_)); }

std::vector<std::string> RecordingReporter::messages() const { return sink_->messages(); }

void RecordingReporter::expectReportedOnce(const std::string& text, const std::string& pattern,
                                           std::size_t before) const {
  if (pattern.ends_with("*")) {
    EXPECT_TRUE(text.starts_with(pattern.substr(0, pattern.size() - 1))) << text;
  } else {
    EXPECT_EQ(text, pattern);
  }
  const auto got = messages();
  // The fatal check also keeps back() from being called on an empty list.
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back(), text);
}

}  // namespace kestrune::testing
