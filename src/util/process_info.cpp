/*
 * Keeps one process-wide string in a function-local static, constructed at first use by either
 * function.
 */
#include "util/process_info.hpp"

namespace kestrune {
namespace {

std::string& storedName() {
  static std::string name;
  return name;
}

}  // namespace

void setProgramName(std::string name) { storedName() = std::move(name); }

const std::string& programName() { return storedName(); }

}  // namespace kestrune
