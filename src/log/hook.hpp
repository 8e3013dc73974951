#pragma once
#include <chrono>
#include <memory>
#include <span>

#include "log/level.hpp"
#include "log/record.hpp"
#include "util/error.hpp"

namespace kestrune {

// An output attached to a logger. It declares once which levels it takes; fire() gets each record
// of those levels, before the logger writes its own line, and must not change it.
//
// fire() runs with the logger's lock held: a hook must never log to the logger that fires it (it
// would deadlock). A queued output that has something to say writes it to standard output itself.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::span<const Level> levels() const = 0;
  virtual Result<void> fire(const Record& record) = 0;
  // Waits until what the hook holds queued has been sent, or the limit has passed; true when
  // nothing is left. Hooks that send before fire() returns hold nothing.
  virtual bool flush(std::chrono::milliseconds /*limit*/) { return true; }
};

using HookPtr = std::unique_ptr<Hook>;

}  // namespace kestrune
