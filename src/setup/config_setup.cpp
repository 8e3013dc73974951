/*
 * Takes the process from parsed flags to running outputs, ending it early when the configuration
 * or state file is unusable. loadConfiguration fills the shared Store from flags, defaults,
 * environment, file and key files, and checks the result. initConfig then sets the log level,
 * reports on the settings, checks the state file and starts outputs and metrics. The order
 * matters: each step reads what earlier ones put into the Store or the loggers.
 */
#include "setup/config_setup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "config/config_file.hpp"
#include "config/duration.hpp"
#include "config/known_keys.hpp"
#include "config/settings_check.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "report/error_reporter.hpp"
#include "run/metrics_server.hpp"
#include "run/systemd_notify.hpp"
#include "setup/config_report.hpp"
#include "setup/flags.hpp"
#include "setup/output_setup.hpp"
#include "setup/state_file_check.hpp"

namespace kestrune {
namespace {

// Execute ends with the same status for a wrong command line, so the number alone does not tell
// the two apart.
constexpr int kStateFileExitStatus = 255;
constexpr int kConfigExitStatus = 2;
// Another process runs on the same state file: told apart from a file that cannot be opened.
constexpr int kStateFileInUseExitStatus = 3;

// Needs the flags already parsed. The changed marks let the Store tell a flag that was given from
// one left at its default.
void bindFlags(Store& store) {
  const auto& flags = programFlags();
  store.bindFlag("verbose", flags.verbose_changed, Value::ofBoolean(flags.verbose));
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The flag is unsigned and the setting signed: anything above 9223372036854775807 is held at
  // that number and does not turn negative.
  const auto minutes = static_cast<std::int64_t>(flags.minutes > max ? max : flags.minutes);
  store.bindFlag("subminutes", flags.minutes_changed, Value::ofInteger(minutes));
}

ConfigFileChoice processConfigFileChoice() {
  ConfigFileChoice choice;
  choice.explicit_path = programFlags().cfgFile;
  std::string cwd;
  // With a null buffer getcwd allocates the string, which must be freed. On failure cwd stays
  // empty.
  if (char* wd = ::getcwd(nullptr, 0)) {
    cwd = wd;
    std::free(wd);
  }
  choice.dirs = configSearchDirs(std::getenv("HOME"), cwd);
  return choice;
}

// The file that readConfigFile has just read.
std::string configFilePath(const ConfigFileChoice& choice) {
  // Repeats the choice readConfigFile made, so it needs the same choice object. The path is empty
  // when the search finds no file.
  if (!choice.explicit_path.empty()) return choice.explicit_path;
  return locateConfigFile(choice).value_or(std::string());
}

// One line per problem on standard error, then the end of the process.
[[noreturn]] void endOnSettingProblems(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& problem : problems) text += problem + "\n";
  // Gives "1 setting cannot be used" or "3 settings cannot be used".
  text += fmt::format("{} setting{} cannot be used\n", problems.size(),
                      problems.size() == 1 ? "" : "s");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(nullptr);
  std::_Exit(kConfigExitStatus);
}

}  // namespace

void applyVerbose(const Store& store) {
  if (!store.getBool("verbose")) return;
  EventLog().setOutput(STDOUT_FILENO);
  EventLog().setLevel(Level::Debug);
  AppLogger().setLevel(Level::Debug);
}

void chooseEventLogFormat(const Store& store) {
  // Any value other than "json", an empty one included, selects the text format.
  if (store.getString("output_format") == "json") {
    EventLog().setJsonFormat();
    AppLogger().info("Setting JSON format for output");
  } else {
    EventLog().setTextFormat(TextSettings::eventLog());
  }
}

std::string loadConfiguration() {
  Store& store = config();
  bindFlags(store);
  setKnownDefaults(store);
  const ConfigFileChoice choice = processConfigFileChoice();
  store.enableEnvironment();

  auto file = readConfigFile(choice);
  if (!file) {
    reporter().capture(file.error());
    EventLog().panic(file.error().message);  // ends the process with status 2
  }
  store.setFile(*file);
  // Runs once file and environment are in place, since either may name a key file.
  if (auto secrets = store.loadKeyFiles(); !secrets) {
    reporter().capture(secrets.error());
    EventLog().panic(secrets.error().message);  // ends the process with status 2
  }
  std::string config_path = configFilePath(choice);
  // Gathers all problems before ending, so the user can correct them in one go.
  if (const auto problems = settingProblems(store, config_path); !problems.empty()) {
    endOnSettingProblems(problems);
  }
  return config_path;
}

void initConfig() {
  Store& store = config();
  const std::string config_path = loadConfiguration();

  applyVerbose(store);
  reportConfigSources(store, config_path);
  warnUnknownKeys(store, config_path);
  warnUnknownEnvironment(environ);
  warnMisreadSettings(store);

  auto state_file = openStateFileForCheck(store.getString("statefile"));
  if (!state_file) {
    AppLogger().error("Error opening statefile", {{"error", state_file.error()}});
    // Status 3 means the file is locked by another process; other failures to open it give 255.
    std::_Exit(state_file.error().kind == ErrorKind::Locked ? kStateFileInUseExitStatus
                                                            : kStateFileExitStatus);
  }

  chooseEventLogFormat(store);

  OutputSetupContext outputs;
  // The context carries what attaching gathers over to finishOutputs, so the two calls must share
  // it and keep this order.
  attachOutputs(outputBlocks(), outputs);
  AppLogger().debug("All configurations locked and loaded");
  finishOutputs(outputs);
  startMetricsFromConfig(store);
  // Comes last, so that systemd hears of readiness only after outputs and metrics have been
  // started.
  notifyReady();
  // state_file closes here, after the outputs are up.
}

}  // namespace kestrune
