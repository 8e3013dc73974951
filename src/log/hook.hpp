#pragma once
#include <memory>
#include <span>

#include "log/level.hpp"
#include "log/record.hpp"
#include "util/error.hpp"

namespace kestrune {

// An output attached to a logger. It declares once which levels it takes; fire() gets each record
// of those levels, before the logger writes its own line, and must not change it.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::span<const Level> levels() const = 0;
  virtual Result<void> fire(const Record& record) = 0;
};

using HookPtr = std::unique_ptr<Hook>;

}  // namespace kestrune
