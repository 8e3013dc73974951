#pragma once
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kestrune::testing {

// Pins the process's local zone for a test; POSIX rules need no zone database.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Central Europe: CET +01:00 in winter, CEST +02:00 in summer.
inline constexpr const char* kBerlinTz = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace kestrune::testing
