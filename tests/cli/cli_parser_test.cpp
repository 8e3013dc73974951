#include "cli/parser.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "setup/commands.hpp"
#include "cli/quote.hpp"

namespace kestrune {
namespace {

// A tree shaped like the program's, with its own flag variables.
struct Tree {
  Tree() {
    definePersistentFlags(root, flags);
    root.addCommand(run);
    root.addCommand(help);
  }
  PersistentFlags flags;
  Command root{"kestrune", "root", {}, "1.2.0"};
  Command run{"run", "run", [](const std::vector<std::string>&) {}};
  Command help{"help [command]", "help", [](const std::vector<std::string>&) {}};
};

struct Want {
  std::string command = "kestrune";
  std::vector<std::string> args = {};
  std::string config = "";
  bool verbose = false;
  bool verbose_changed = false;
  std::uint64_t minutes = 0;
  bool minutes_changed = false;
  bool help = false;
  bool version = false;
};

TEST(ParseCommandLine, AcceptedLines) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::pair<std::vector<std::string>, Want>> cases = {
      {{}, {}},
      {{"run"}, {.command = "run"}},
      {{"-v", "run"}, {.command = "run", .verbose = true, .verbose_changed = true}},
      {{"run", "-v"}, {.command = "run", .verbose = true, .verbose_changed = true}},
      {{"run", "extra", "words"}, {.command = "run", .args = {"extra", "words"}}},
      {{"--config", "a.yaml", "run"}, {.command = "run", .config = "a.yaml"}},
      {{"run", "--config=a.yaml"}, {.command = "run", .config = "a.yaml"}},
      {{"-c", "a.yaml"}, {.config = "a.yaml"}},
      {{"-ca.yaml"}, {.config = "a.yaml"}},
      {{"-c=a.yaml"}, {.config = "a.yaml"}},
      {{"--config="}, {.config = ""}},
      {{"-c", "-v"}, {.config = "-v"}},
      {{"-c", "run"}, {.config = "run"}},  // the value, not the command
      {{"-vc", "a.yaml", "run"},
       {.command = "run", .config = "a.yaml", .verbose = true, .verbose_changed = true}},
      {{"-vca.yaml"}, {.config = "a.yaml", .verbose = true, .verbose_changed = true}},
      {{"--verbose=false"}, {.verbose_changed = true}},
      {{"-v", "--verbose=0"}, {.verbose_changed = true}},
      {{"-v=true"}, {.verbose = true, .verbose_changed = true}},
      {{"-c", "a", "--config", "b"}, {.config = "b"}},
      {{"-m", "7", "run", "-m", "9"}, {.command = "run", .minutes = 9, .minutes_changed = true}},
      {{"-m", "0x1F"}, {.minutes = 31, .minutes_changed = true}},
      {{"--minutes=0X1f"}, {.minutes = 31, .minutes_changed = true}},
      {{"-m0o17"}, {.minutes = 15, .minutes_changed = true}},
      {{"-m", "017"}, {.minutes = 15, .minutes_changed = true}},
      {{"-m", "0b101"}, {.minutes = 5, .minutes_changed = true}},
      {{"-m", "0"}, {.minutes = 0, .minutes_changed = true}},
      {{"-m", "18446744073709551615"}, {.minutes = max, .minutes_changed = true}},
      {{"-m", "0xffffffffffffffff"}, {.minutes = max, .minutes_changed = true}},
      {{"-vm", "3"},
       {.verbose = true, .verbose_changed = true, .minutes = 3, .minutes_changed = true}},
      {{"--help", "run"}, {.command = "run", .help = true}},
      {{"-hv"}, {.verbose = true, .verbose_changed = true, .help = true}},
      {{"--version"}, {.version = true}},
      {{"help", "run"}, {.command = "help", .args = {"run"}}},
      {{"--", "run", "-v"}, {.command = "run", .args = {"-v"}}},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tree t;
    const auto got = parseCommandLine(t.root, args);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->command->name(), want.command);
    EXPECT_EQ(got->args, want.args);
    EXPECT_EQ(t.flags.cfgFile, want.config);
    EXPECT_EQ(t.flags.verbose, want.verbose);
    EXPECT_EQ(t.flags.verbose_changed, want.verbose_changed);
    EXPECT_EQ(t.flags.minutes, want.minutes);
    EXPECT_EQ(t.flags.minutes_changed, want.minutes_changed);
    EXPECT_EQ(got->help, want.help);
    EXPECT_EQ(got->version, want.version);
  }
}

TEST(ParseCommandLine, RefusedLines) {
  struct Refused {
    std::vector<std::string> args;
    std::string message;
    std::string usage_of;  // empty: not a flag error
  };
  const std::string bad_minutes = "for \"-m, --minutes\" flag: not an unsigned integer";
  const std::vector<Refused> cases = {
      {{"run", "--version"}, "unknown flag: --version", "run"},
      {{"--bogus", "run"}, "unknown flag: --bogus", "run"},
      {{"--bogus=1"}, "unknown flag: --bogus", "kestrune"},
      {{"-x"}, "unknown shorthand flag: \"x\" in -x", "kestrune"},
      {{"-vx"}, "unknown shorthand flag: \"x\" in -vx", "kestrune"},
      {{"help", "-q"}, "unknown shorthand flag: \"q\" in -q", "help"},
      {{"run", "-c"}, "flag needs an argument: -c", "run"},
      {{"-vm"}, "flag needs an argument: -m", "kestrune"},
      {{"--minutes"}, "flag needs an argument: --minutes", "kestrune"},
      {{"-m", "-5"}, "invalid argument \"-5\" " + bad_minutes, "kestrune"},
      {{"-m", "+5"}, "invalid argument \"+5\" " + bad_minutes, "kestrune"},
      {{"-m", ""}, "invalid argument \"\" " + bad_minutes, "kestrune"},
      {{"-m", "0x"}, "invalid argument \"0x\" " + bad_minutes, "kestrune"},
      {{"-m", "08"}, "invalid argument \"08\" " + bad_minutes, "kestrune"},
      {{"-m", "0b12"}, "invalid argument \"0b12\" " + bad_minutes, "kestrune"},
      {{"-m", "1.5"}, "invalid argument \"1.5\" " + bad_minutes, "kestrune"},
      {{"-m", " 5"}, "invalid argument \" 5\" " + bad_minutes, "kestrune"},
      {{"-m", "18446744073709551616"},
       "invalid argument \"18446744073709551616\" for \"-m, --minutes\" flag: out of range of a "
       "64-bit unsigned integer",
       "kestrune"},
      {{"--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: not a boolean",
       "kestrune"},
      {{"rnu"}, "unknown command \"rnu\" for \"kestrune\"\n\nDid you mean this?\n\trun\n", ""},
      {{"RUN", "--bogus"},
       "unknown command \"RUN\" for \"kestrune\"\n\nDid you mean this?\n\trun\n",
       ""},
      {{"ru"}, "unknown command \"ru\" for \"kestrune\"\n\nDid you mean this?\n\trun\n", ""},
      {{"foo"}, "unknown command \"foo\" for \"kestrune\"", ""},
      {{"hepl"}, "unknown command \"hepl\" for \"kestrune\"", ""},  // help is never suggested
      {{"a\"b\n"}, "unknown command \"a\\\"b\\n\" for \"kestrune\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    const auto got = parseCommandLine(t.root, c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().flag_error, !c.usage_of.empty());
    if (!c.usage_of.empty()) {
      EXPECT_EQ(got.error().command->name(), c.usage_of);
    }
  }
}

TEST(QuoteText, BackquoteList) {
  const std::vector<std::string> words = {"nothing", "two words", "back`quote"};
  EXPECT_EQ(backquoteList(words), "[`nothing` `two words` \"back`quote\"]");
  EXPECT_EQ(backquoteList({}), "[]");
}

}  // namespace
}  // namespace kestrune
