/*
 * Runs the checks of the command one after another, prints a line for each and ends the process
 * with the overall outcome. The command's own initialiser, loadForCheck, has to run first: it
 * fills the store that the checks read and keeps the path that the first line shows. Each check
 * returns a ProbeResult, whose value is the text of an "ok" line and whose error is the text of a
 * "FAILED" one, so a failure does not stop the checks after it.
 */
#include "setup/check_command.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/auth.hpp"
#include "api/url.hpp"
#include "config/duration.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "setup/api_settings_setup.hpp"
#include "setup/check_probes.hpp"
#include "setup/config_report.hpp"
#include "setup/config_setup.hpp"
#include "setup/state_file_check.hpp"
#include "state/state.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

constexpr int kCheckFailed = 1;

// The configuration's path, kept from the initialiser for the first line.
std::string& loadedPath() {
  static std::string path;
  return path;
}

struct Check {
  std::string name;
  ProbeResult result;
};

// A missing file or one without a position still passes, with a note on what run will do.
ProbeResult checkStateFile(const Store& store) {
  const std::string path = store.getString("statefile");
  auto look = inspectStateFile(path);
  if (!look) return std::unexpected(look.error());
  if (!look->exists) return fmt::format("{}: not there yet; run creates it", path);
  auto read = ReadState(path);
  // ReadState returns a state beside its error, and the position decides: an error with a zero
  // position is reported as a fresh start, an error with a position fails the check.
  if (read.error) {
    // An empty file is a fresh start: the first run looks back subminutes.
    if (read.state.LastTimestamp.isZero()) {
      return fmt::format("{}: no position yet ({}); run starts from the look-back window", path,
                         read.error->message);
    }
    return fail(fmt::format("{}: {}", path, read.error->message));
  }
  if (read.state.LastTimestamp.isZero()) {
    return fmt::format("{}: no position yet; run starts from the look-back window", path);
  }
  return fmt::format("{}: position {}", path, rfc3339(read.state.LastTimestamp));
}

ProbeResult checkConsole(const Store& store) {
  const std::string where = displayAddress(store.getString("api.url"));
  // Tested before Login, so no sign-in is tried without a key.
  if (store.getString("api.key").empty()) {
    return fail(where + ": neither api.key nor api.key_file is set");
  }
  if (auto signed_in = Login(readApiSettings(store)); !signed_in) {
    return fail(fmt::format("{}: sign-in failed: {}", where, signed_in.error().message));
  }
  return where + ": signed in";
}

// The outputs in their attachment order, each with its enabling key.
struct OutputProbe {
  std::string_view name;
  std::string_view enabling_key;
  ProbeResult (*probe)(const Store&, std::chrono::milliseconds);
};
// A row's probe runs only when its enabling key is not empty. Rows run and print in this order.
constexpr OutputProbe kOutputProbes[] = {
    {"syslog", "syslog.server", probeSyslog},       {"graylog", "graylog.server", probeGraylog},
    {"logstash", "logstash.server", probeLogstash}, {"slack", "slack.webhook", probeSlack},
    {"splunk", "splunk.url", probeSplunk},          {"kafka", "kafka.brokers", probeKafka},
};

std::string line(const Check& check) {
  if (check.result) return fmt::format("ok      {}: {}\n", check.name, *check.result);
  return fmt::format("FAILED  {}: {}\n", check.name, check.result.error().message);
}

void runChecks(const std::vector<std::string>&) {
  const Store& store = config();
  std::vector<Check> checks;
  // Flushed line by line, so results already found show while a slow probe is still waiting. The
  // text is made before the check is moved into the list.
  auto tell = [&](Check check) {
    const std::string text = line(check);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    checks.push_back(std::move(check));
  };
  tell({"configuration",
        loadedPath().empty() ? std::string("read") : loadedPath() + ": every setting reads"});
  tell({"state file", checkStateFile(store)});
  tell({"console", checkConsole(store)});
  // Handed in full to each output probe, not shared out among them; the sign-in above does not get
  // it.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      waitFromSetting(store.getDurationSetting("check.timeout"), std::chrono::seconds(1)));
  std::size_t outputs = 0;
  for (const auto& output : kOutputProbes) {
    if (store.getString(output.enabling_key).empty()) continue;
    ++outputs;
    tell({std::string(output.name), output.probe(store, limit)});
  }
  // Counts as a passed check: with no output set, the summary can read "all 4 checks passed".
  if (outputs == 0) tell({"outputs", std::string("none configured; events go to the event log")});
  std::size_t failed = 0;
  for (const auto& check : checks) failed += check.result ? 0 : 1;
  const std::string summary = failed == 0
                                  ? fmt::format("all {} checks passed\n", checks.size())
                                  : fmt::format("{} of {} checks failed\n", failed, checks.size());
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  // _Exit neither flushes stdio nor runs destructors, so whatever is still buffered has to go out
  // here.
  std::fflush(nullptr);
  std::_Exit(failed == 0 ? 0 : kCheckFailed);
}

// The configuration loaded as run loads it, with the same warnings; nothing is attached, opened
// or started.
void loadForCheck() {
  const Store& store = config();
  loadedPath() = loadConfiguration();
  warnUnknownKeys(store, loadedPath());
  warnUnknownEnvironment(environ);
  warnMisreadSettings(store);
}

}  // namespace

Command& checkCmd() {
  static Command check("check", "Check configuration, state file, sign-in and outputs, then exit",
                       runChecks);
  // A static's initialiser runs once, on the first call, so the command gets its initialiser a
  // single time; the comma expression only supplies a value to store.
  static const bool own_loading = (check.setInitialiser(loadForCheck), true);
  (void)own_loading;
  return check;
}

}  // namespace kestrune
