// The built binary's screens, error texts and exit statuses, compared whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {
namespace {

std::string golden(const std::string& name) {
  const char* data = std::getenv("KESTRUNE_TEST_DATA");
  const std::filesystem::path dir =
      data ? std::filesystem::path(data)
           : std::filesystem::path(KESTRUNE_SOURCE_DIR) / "tests/cli/data";
  std::ifstream in(dir / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string withoutLine(std::string text, const std::string& line) {
  const auto at = text.find(line + "\n");
  if (at != std::string::npos) text.erase(at, line.size() + 1);
  return text;
}

// A help screen less its description and the empty line after it.
std::string usageOf(const std::string& screen) { return screen.substr(screen.find("Usage:")); }

const std::string kHelpLine = "  -h, --help            help for kestrune";
const std::string kVersionLine = "      --version         version for kestrune";

// Runs in a folder holding an empty configuration, so that the initialiser can load it.
class Screens : public ::testing::Test {
 protected:
  ProcessRun run(const std::vector<std::string>& args, const std::string& program = KESTRUNE_BIN) {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env = {{"HOME", dir_.path().string()}};
    options.unset_env = {"SENTRY_DSN"};
    return runProcess(program, args, options);
  }
  void SetUp() override { dir_.write("kestrune.yaml", "sleep: 30\n"); }
  TempDir dir_;
};

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

void expectRun(const ProcessRun& got, const Case& want) {
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
  EXPECT_EQ(got.status, want.status);
}

TEST_F(Screens, HelpAndVersionWithoutLoadingConfiguration) {
  const std::string root = golden("root_help.txt");
  const std::string run_help = golden("run_help.txt");
  const std::string version = "kestrune version 1.2.0\n";
  const std::vector<Case> cases = {
      {{}, root, "", 0},
      {{"--help"}, root, "", 0},
      {{"-h"}, root, "", 0},
      {{"--version"}, version, "", 0},
      {{"--help", "--version"}, root, "", 0},
      {{"-m", "0x1F", "--version"}, version, "", 0},
      {{"-vc", "some.yaml", "--version"}, version, "", 0},
      {{"-csome.yaml", "--version"}, version, "", 0},
      {{"--verbose=false", "--minutes=0b11", "--version"}, version, "", 0},
      {{"run", "--help"}, run_help, "", 0},
      {{"-h", "run"}, run_help, "", 0},
      {{"-v", "run", "-h", "extra"}, run_help, "", 0},
      {{"help", "--help"}, golden("help_help.txt"), "", 0},
      {{"check", "--help"}, golden("check_help.txt"), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    expectRun(run(c.args), c);
  }
}

TEST_F(Screens, HelpCommandPrintsScreensWithoutVersionFlag) {
  const std::vector<Case> cases = {
      {{"help"}, withoutLine(golden("root_help.txt"), kVersionLine), "", 0},
      {{"help", "run"}, golden("run_help.txt"), "", 0},
      {{"help", "check"}, golden("check_help.txt"), "", 0},
      {{"help", "nothing"},
       "",
       "Unknown help topic [`nothing`]\n" +
           withoutLine(withoutLine(usageOf(golden("root_help.txt")), kVersionLine), kHelpLine),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    expectRun(run(c.args), c);
  }
}

TEST_F(Screens, CommandLineErrors) {
  const std::string run_usage = usageOf(golden("run_help.txt")) + "\n";
  const std::string root_usage = usageOf(golden("root_help.txt")) + "\n";
  const std::string no_help = "Run 'kestrune --help' for usage.\n";
  const std::vector<Case> cases = {
      {{"run", "--version"}, "", "Error: unknown flag: --version\n" + run_usage, 255},
      {{"run", "-m", "-5"},
       "",
       "Error: invalid argument \"-5\" for \"-m, --minutes\" flag: not an unsigned integer\n" +
           run_usage,
       255},
      {{"-m", "0x1G"},
       "",
       "Error: invalid argument \"0x1G\" for \"-m, --minutes\" flag: not an unsigned integer\n" +
           root_usage,
       255},
      {{"-vx"}, "", "Error: unknown shorthand flag: \"x\" in -vx\n" + root_usage, 255},
      {{"run", "-vc"}, "", "Error: flag needs an argument: -c\n" + run_usage, 255},
      {{"rnu"},
       "",
       "Error: unknown command \"rnu\" for \"kestrune\"\n\nDid you mean this?\n\trun\n\n" + no_help,
       255},
      {{"foo", "--help"}, "", "Error: unknown command \"foo\" for \"kestrune\"\n" + no_help, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    expectRun(run(c.args), c);
  }
}

TEST_F(Screens, RenamedProgramStillCallsItselfKestrune) {
  const auto renamed = dir_.path() / "forwarder";
  std::filesystem::copy_file(KESTRUNE_BIN, renamed);
  expectRun(run({"--version"}, renamed), {{}, "kestrune version 1.2.0\n", "", 0});
  expectRun(run({"--help"}, renamed), {{}, golden("root_help.txt"), "", 0});
  expectRun(run({"foo"}, renamed),
            {{},
             "",
             "Error: unknown command \"foo\" for \"kestrune\"\nRun 'kestrune --help' for usage.\n",
             255});
}

TEST(Initialiser, RunsBeforeTheHelpCommandButNotForHelpFlags) {
  TempDir empty;  // no configuration file anywhere
  ProcessOptions options;
  options.cwd = empty.path();
  options.env = {{"HOME", empty.path().string()}};
  const auto help_command = runProcess(KESTRUNE_BIN, {"help"}, options);
  EXPECT_EQ(help_command.status, 2);
  EXPECT_EQ(help_command.out, "");
  EXPECT_NE(help_command.err.find("level=panic"), std::string::npos) << help_command.err;

  const auto help_flag = runProcess(KESTRUNE_BIN, {"--help"}, options);
  EXPECT_EQ(help_flag.status, 0);
  EXPECT_EQ(help_flag.out, golden("root_help.txt"));
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "kestrune.state"));
}

TEST(ReporterStart, BadDsnIsFatalAndKeepsTheKeyOut) {
  for (const std::string dsn : {"not a url", "https://host.invalid/17", "ftp://pubkey1@host/17",
                                "https://pubkey1:secret1@host.invalid/"}) {
    SCOPED_TRACE(dsn);
    ProcessOptions options;
    options.env = {{"SENTRY_DSN", dsn}};
    const auto got = runProcess(KESTRUNE_BIN, {"--version"}, options);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(std::regex_match(
        got.err, std::regex("time=\"[^\"]+\" level=fatal msg=\"Failed to initialise the error "
                            "reporter: [^\"]+\" source=\"main\\.cpp:[0-9]+\"\n")))
        << got.err;
    EXPECT_EQ(got.err.find("pubkey1"), std::string::npos);
    EXPECT_EQ(got.err.find("secret1"), std::string::npos);
  }
}

TEST(ReporterStart, GoodOrEmptyDsnStartsNormally) {
  for (const std::string dsn : {"", "https://pubkey1@127.0.0.1:9/17"}) {
    ProcessOptions options;
    options.env = {{"SENTRY_DSN", dsn}};
    const auto got = runProcess(KESTRUNE_BIN, {"--version"}, options);
    EXPECT_EQ(got.status, 0) << dsn;
    EXPECT_EQ(got.out, "kestrune version 1.2.0\n");
    EXPECT_EQ(got.err, "");
  }
}

}  // namespace
}  // namespace kestrune::testing
