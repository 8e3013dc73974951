/*
 * Looks up syslog names in one table, exactly for toPriority and isSyslogName, by edit distance
 * for likelyFacility. An unknown name gets 7 from toPriority, the same number as LOG_DEBUG, so
 * isSyslogName is what tells the two apart. Log levels bypass the table: syslogSeverity maps them
 * directly, and on its nullopt SyslogOutput::fire() answers delivered without building a message.
 */
#include "outputs/syslog_priority.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "util/edit_distance.hpp"

namespace kestrune {
namespace {

// Facility values already sit above the three severity bits, so messagePriority can add a severity
// to them: LOG_LOCAL1 with an error gives 136 + 3 = 139. The eight severities must stay in front,
// because likelyFacility skips them by index.
constexpr std::array<std::pair<std::string_view, int>, 28> kNames{{
    {"LOG_EMERG", 0},    {"LOG_ALERT", 1},    {"LOG_CRIT", 2},      {"LOG_ERR", 3},
    {"LOG_WARNING", 4},  {"LOG_NOTICE", 5},   {"LOG_INFO", 6},      {"LOG_DEBUG", 7},
    {"LOG_KERN", 0},     {"LOG_USER", 8},     {"LOG_MAIL", 16},     {"LOG_DAEMON", 24},
    {"LOG_AUTH", 32},    {"LOG_SYSLOG", 40},  {"LOG_LPR", 48},      {"LOG_NEWS", 56},
    {"LOG_UUCP", 64},    {"LOG_CRON", 72},    {"LOG_AUTHPRIV", 80}, {"LOG_FTP", 88},
    {"LOG_LOCAL0", 128}, {"LOG_LOCAL1", 136}, {"LOG_LOCAL2", 144},  {"LOG_LOCAL3", 152},
    {"LOG_LOCAL4", 160}, {"LOG_LOCAL5", 168}, {"LOG_LOCAL6", 176},  {"LOG_LOCAL7", 184},
}};

constexpr int kUnknownName = 7;
constexpr std::size_t kFirstFacility = 8;  // "LOG_KERN"; the severities come before

}  // namespace

int toPriority(std::string_view name) {
  for (const auto& [known, value] : kNames) {
    if (known == name) return value;
  }
  return kUnknownName;
}

bool isSyslogName(std::string_view name) {
  return std::ranges::any_of(kNames, [&](const auto& entry) { return entry.first == name; });
}

std::optional<std::string_view> likelyFacility(std::string_view name) {
  std::string wanted;
  for (const char c : name)
    wanted.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (!wanted.starts_with("LOG_")) wanted.insert(0, "LOG_");
  std::optional<std::string_view> best;
  std::size_t best_distance = 3;  // two edits at most
  // Facilities only: the severity names at the front of the table carry no facility.
  for (std::size_t i = kFirstFacility; i < kNames.size(); ++i) {
    const std::size_t d = editDistance(wanted, kNames[i].first, Swaps::OneEdit);
    // Strictly less, so the earliest entry wins a tie: "local9" becomes "LOG_LOCAL9", one edit
    // from each of LOG_LOCAL0 to LOG_LOCAL7, and gives LOG_LOCAL0.
    if (d < best_distance) {
      best_distance = d;
      best = kNames[i].first;
    }
  }
  return best;
}

std::optional<int> syslogSeverity(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return 2;
    case Level::Error:
      return 3;
    case Level::Warning:
      return 4;
    case Level::Info:
      return 6;
    case Level::Debug:
      return 7;
    case Level::Trace:
      break;
  }
  return std::nullopt;
}

}  // namespace kestrune
