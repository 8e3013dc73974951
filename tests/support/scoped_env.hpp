#pragma once
#include <optional>
#include <string>

namespace kestrune::testing {

// Sets (or, given no value, removes) one environment variable for a scope and puts the earlier
// value back at its end. For TZ the C library's zone is re-read both times.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kestrune::testing
