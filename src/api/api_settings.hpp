#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// What the API client needs of the configuration, read once by set-up and passed in: the API
// never reads the configuration store itself.
struct ApiSettings {
  std::string url;    // root of the customer API; operations are joined under its path
  std::string key;    // the API key sign-in sends (a secret: never logged)
  std::string proxy;  // empty: the environment's proxy variables, if any
  std::int64_t max_answer_bytes = 0;  // 0 or less: no limit
  std::int64_t minimum_severity = 0;
  std::optional<std::vector<std::string>> exclude_sources;
  std::optional<std::vector<std::string>> include_sources;
};

}  // namespace kestrune
