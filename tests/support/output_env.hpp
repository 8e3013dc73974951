#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "outputs/output_env.hpp"

namespace kestrune::testing {

// An output's environment for tests: counters of its own, and a record of what the output said
// and of the outcomes it settled. Copies of env() share them, so it can outlive the output.
class OutputProbe {
 public:
  explicit OutputProbe(std::string name = "test", Clock* clock = nullptr)
      : shared_(std::make_shared<Shared>()) {
    env_.name = std::move(name);
    env_.clock = clock;
    env_.counters = &shared_->counters;
    env_.notice = [s = shared_](OutputNotice notice) {
      std::lock_guard lock(s->mutex);
      s->notices.push_back(std::move(notice));
    };
    env_.settled = [s = shared_](std::span<const std::uint64_t> tickets, const Outcome& outcome) {
      std::lock_guard lock(s->mutex);
      for (const std::uint64_t ticket : tickets) s->settled.emplace_back(ticket, outcome);
    };
  }

  const OutputEnv& env() const { return env_; }
  // The process's stop, as the output sees it.
  void setStopping(std::function<bool()> stopping) { env_.stopping = std::move(stopping); }
  OutputCounters& counters() { return shared_->counters; }

  // The lines a sender thread told (about records it lost), each with its line feed.
  std::string toldLines() const {
    std::lock_guard lock(shared_->mutex);
    std::string text;
    for (const auto& n : shared_->notices)
      if (n.style == NoticeStyle::Line) text += n.message + '\n';
    return text;
  }
  // The records told, each as "level: message".
  std::vector<std::string> toldRecords() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<std::string> texts;
    for (const auto& n : shared_->notices)
      if (n.style == NoticeStyle::Record)
        texts.push_back(std::string(levelName(n.level)) + ": " + n.message);
    return texts;
  }
  std::vector<OutputNotice> notices() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->notices;
  }
  std::vector<std::pair<std::uint64_t, Outcome>> settled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->settled;
  }

 private:
  struct Shared {
    std::mutex mutex;
    OutputCounters counters;
    std::vector<OutputNotice> notices;
    std::vector<std::pair<std::uint64_t, Outcome>> settled;
  };
  std::shared_ptr<Shared> shared_;
  OutputEnv env_;
};

}  // namespace kestrune::testing
