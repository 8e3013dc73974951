#include <unistd.h>

#include <cstdlib>
#include <source_location>
#include <string>
#include <vector>

#include "setup/check_command.hpp"
#include "setup/commands.hpp"
#include "setup/config_setup.hpp"
#include "setup/flags.hpp"
#include "log/fatal_end.hpp"
#include "log/logger.hpp"
#include "report/sentry_reporter.hpp"
#include "util/process_info.hpp"
#include "util/version.hpp"

using namespace kestrune;

namespace {

// "main.cpp:42": where start-up gave up, as the fatal record's `source` field.
std::string sourceOf(const std::source_location& where) {
  std::string file = where.file_name();
  if (const auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
  return file + ":" + std::to_string(where.line());
}

SentryOptions reporterOptions() {
  SentryOptions options;
  const char* dsn = std::getenv("SENTRY_DSN");
  options.dsn = dsn ? dsn : "";
  options.release = std::string(kVersion);
  options.environment = "production";
  options.on_failure = [](const std::string& reason) {
    AppLogger().error("Error report not delivered", {{"error", reason}});
  };
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  setProgramName(argc > 0 && argv[0] ? argv[0] : "");
  // Both loggers come into being on first use; the application log still writes to stderr here.
  AppLogger();
  EventLog();

  auto made = makeErrorReporter(reporterOptions());
  if (!made) {
    // The plain text line on standard error, terminal or not.
    Logger startup(STDERR_FILENO);
    TextSettings plain = TextSettings::defaults();
    plain.colors_on_terminal = false;
    startup.setTextFormat(plain);
    startup.fatal("Failed to initialise the error reporter: " + made.error().message,
                  {{"source", sourceOf(std::source_location::current())}});
  }
  installReporter(std::move(*made));
  // A fatal end (a configuration that cannot be read, say) still delivers the report it captured.
  setBeforeFatalEnd([] { reporter().flush(std::chrono::seconds(2)); });

  RootCmd().setInitialiser(initConfig);
  definePersistentFlags(RootCmd(), programFlags());
  AppLogger().setOutput(1);
  reporter().flush(std::chrono::seconds(2));
  RootCmd().addCommand(runCmd());
  RootCmd().addCommand(checkCmd());

  Execute(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  return 0;
}
