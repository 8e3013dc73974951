#pragma once
#include <chrono>
#include <memory>
#include <span>

#include "log/level.hpp"
#include "log/outcome.hpp"
#include "log/record.hpp"
#include "util/error.hpp"

namespace kestrune {

// An output attached to a logger. It declares once which levels it takes; fire() gets each record
// of those levels, before the logger writes its own line, and must not change it.
//
// fire() answers what became of the record: delivered, failed (worth retrying or for good), or
// queued, in which case the output settles the outcome through its environment when the record
// leaves the queue. fire() runs with the logger's lock held; an output never logs: what it has to
// say goes through its environment (outputs/output_env.hpp).
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::span<const Level> levels() const = 0;
  virtual Outcome fire(const Record& record) = 0;
  // Waits until what the hook holds queued has been sent, or the limit has passed; true when
  // nothing is left. Hooks that send before fire() returns hold nothing.
  virtual bool flush(std::chrono::milliseconds /*limit*/) { return true; }
  // Writes out the records the hook holds back to send many in one write. The logger calls it
  // whenever its own gathered lines go out: before each save of the position, at a stop, before
  // the process ends. The hook tells each record it fails (through its environment) the way the
  // logger tells a failed fire(). Hooks that write each record in fire(), or that queue, hold
  // nothing back.
  virtual Result<void> sendHeld() { return {}; }
};

using HookPtr = std::unique_ptr<Hook>;

}  // namespace kestrune
