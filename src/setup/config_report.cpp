/*
 * Tells the operator, through the application log, where settings came from and which ones look
 * mistaken. The functions only read the Store or the environment and change no setting, so they
 * need the configuration fully loaded first. Known keys serve both sides: they drive the report of
 * values in use, and names that match none of them are warned about, with the closest known name
 * when there is one. Values pass through shownValue before they are logged, which hides secrets.
 */
#include "setup/config_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "api/url.hpp"
#include "config/known_keys.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "outputs/syslog_priority.hpp"

namespace kestrune {
namespace {

// Settings that hold an address, whose user information or query may carry a password or token.
bool holdsAddress(std::string_view key) {
  // A new setting that holds an address has to be added here, or the debug report prints it whole,
  // password included.
  return key == "api.url" || key == "api.proxy" || key == "splunk.url";
}

// Names under KESTRUNE_ that the build and the test suite use for themselves, not settings.
constexpr std::array<std::string_view, 10> kBuildNames{
    "KESTRUNE_BIN",    "KESTRUNE_BUILD_DIR", "KESTRUNE_SOURCE_DIR", "KESTRUNE_TEST_DATA",
    "KESTRUNE_TESTS",  "KESTRUNE_FUZZ",      "KESTRUNE_FUZZ_DEPS",  "KESTRUNE_SANITIZE",
    "KESTRUNE_WERROR", "KESTRUNE_BENCH"};

// Every environment name a setting answers to, in the underscore spelling.
std::vector<std::string> settingEnvironmentNames() {
  std::vector<std::string> names;
  for (const auto& known : knownKeys()) {
    names.push_back(prefixedEnvironmentName(known.name));
    // A secret can also be given through a key file, so that name counts as known too and draws no
    // warning.
    if (known.secret) names.push_back(prefixedEnvironmentName(keyFileKey(known.name)));
  }
  return names;
}

// Secrecy is decided before the address form, so a secret never reaches displayAddress. A list is
// joined with spaces, "a" and "b" giving "a b", and a secret list with only empty items counts as
// unset.
std::string shownValue(const Value& value, bool secret, bool address) {
  if (value.kind == Value::Kind::List) {
    std::string out;
    for (const auto& item : value.list) {
      if (!out.empty()) out += ' ';
      out += valueToString(item);
    }
    return secret ? (out.empty() ? "(unset)" : "(set)") : out;
  }
  const std::string text = valueToString(value);
  if (secret) return text.empty() ? "(unset)" : "(set)";
  if (address && !text.empty()) return displayAddress(text);
  return text;
}

std::string describe(const Origin& origin, std::string_view key) {
  std::string where;
  // The minutes flag is stored under "subminutes", so its flag name is spelled out; for other keys
  // the flag is taken to share the key's name.
  switch (origin.source) {
    case Origin::Source::Flag:
      where = key == "subminutes" ? "flag --minutes" : fmt::format("flag --{}", key);
      break;
    case Origin::Source::Environment:
      where = "environment variable " + origin.variable;
      break;
    case Origin::Source::File:
      where = "the configuration file";
      break;
    default:
      where = "the defaults";
      break;
  }
  // With a key file the value came from that file, and where tells who named the file, not who
  // gave the value.
  if (origin.key_file.empty()) return where;
  return fmt::format("key file {} named by {}", origin.key_file, where);
}

}  // namespace

void reportConfigSources(const Store& store, std::string_view config_path) {
  // Saves the walk over all keys when nothing would be shown. The level must be raised before this
  // call, as initConfig does through applyVerbose.
  if (!AppLogger().enabled(Level::Debug)) return;
  AppLogger().debug(fmt::format("Using configuration file {}", config_path));
  for (const auto& known : knownKeys()) {
    const Origin origin = store.origin(known.name);
    using Source = Origin::Source;
    // Settings left at their defaults are skipped, including a flag that was not given.
    if (origin.source == Source::None || origin.source == Source::Default ||
        origin.source == Source::FlagDefault) {
      continue;
    }
    const auto value = store.get(known.name);
    AppLogger().debug(
        fmt::format("Setting {} = {} from {}", known.name,
                    shownValue(value.value_or(Value{}), known.secret, holdsAddress(known.name)),
                    describe(origin, known.name)));
  }
}

void warnUnknownKeys(const Store& store, std::string_view config_path) {
  for (const auto& key : store.fileKeys()) {
    // Unknown keys are only warned about; loading goes on without them.
    if (isKnownKey(key)) continue;
    if (auto nearest = nearestKnownKey(key)) {
      AppLogger().warning(fmt::format("Unknown key \"{}\" in {}, did you mean \"{}\"?", key,
                                      config_path, *nearest));
    } else {
      AppLogger().warning(fmt::format("Unknown key \"{}\" in {}", key, config_path));
    }
  }
}

void warnUnknownEnvironment(char** environment) {
  constexpr std::string_view kPrefix = "KESTRUNE_";
  const auto names = settingEnvironmentNames();
  // The list ends at a null pointer, and a null list gives no warnings.
  for (char** entry = environment; entry && *entry; ++entry) {
    const std::string_view assignment(*entry);
    // "KESTRUNE_SLEEP=30" gives "KESTRUNE_SLEEP"; an entry without '=' is taken whole, as substr
    // stops at the end.
    std::string name(assignment.substr(0, assignment.find('=')));
    if (!name.starts_with(kPrefix)) continue;
    if (std::find(kBuildNames.begin(), kBuildNames.end(), name) != kBuildNames.end()) continue;
    // The dotted spelling (KESTRUNE_API.KEY) names the same setting.
    std::string underscored = name;
    // Replaced in a copy: KESTRUNE_API.KEY is compared as KESTRUNE_API_KEY, while a warning shows
    // the name as the user spelled it.
    std::replace(underscored.begin(), underscored.end(), '.', '_');
    if (std::find(names.begin(), names.end(), underscored) != names.end()) continue;
    // The name only, never the value: it may be a secret.
    if (auto nearest = nearestName(name, names)) {
      AppLogger().warning(fmt::format("Unknown key \"{}\" in the environment, did you mean \"{}\"?",
                                      name, *nearest));
    } else {
      AppLogger().warning(fmt::format("Unknown key \"{}\" in the environment", name));
    }
  }
}

void warnMisreadSettings(const Store& store) {
  const std::string facility = store.getString("syslog.facility");
  // The facility is judged only when syslog.server is set.
  if (!store.getString("syslog.server").empty() && !isSyslogName(facility)) {
    std::string text = fmt::format(
        "syslog.facility \"{}\" is not a facility name: records go out with facility 0 (kernel)",
        facility);
    // The suggestion is added only when a likely facility is found; otherwise the warning stands
    // alone.
    if (auto meant = likelyFacility(facility))
      text += fmt::format("; did you mean \"{}\"?", *meant);
    AppLogger().warning(text);
  }
}

void warnNoApiKey(const Store& store) {
  // One test covers both sources, because a key read from api.key_file ends up in api.key.
  if (store.getString("api.key").empty()) {
    AppLogger().warning(
        "Neither api.key nor api.key_file is set: sign-in will fail. Set one in the configuration "
        "file, or KESTRUNE_API_KEY_FILE (or KESTRUNE_API_KEY) in the environment");
  }
}

}  // namespace kestrune
