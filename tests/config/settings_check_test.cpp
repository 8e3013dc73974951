// Typed keys are checked against their rules at start: a value that does not read as its type,
// or lies outside its range, is named with where it came from and what it accepts.
#include "config/settings_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "config/formats/formats.hpp"
#include "config/known_keys.hpp"
#include "config/store.hpp"
#include "outputs/syslog_priority.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::ScopedEnv;

// The problems of a configuration given as a file in `format` (and a variable or two).
std::vector<std::string> problemsOf(ConfigFormat format, std::string_view file,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
  // Pointers let the vector grow without moving a guard. The guards live until the function
  // returns, after settingProblems() has read the environment.
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  for (auto& [name, value] : env) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
  Store store;
  // The order of these calls does not rank the sources: here the environment is enabled before the
  // file is set, elsewhere after it, and a variable wins both times.
  setKnownDefaults(store);
  store.enableEnvironment();
  auto parsed = parseConfig(format, file);
  EXPECT_TRUE(parsed.has_value()) << file;
  if (parsed) store.setFile(*parsed);
  // The path serves as the label in the messages; the content was passed in as text.
  return settingProblems(store, "/etc/kestrune/kestrune.conf");
}

std::vector<std::string> yamlProblems(std::string_view file) {
  return problemsOf(ConfigFormat::Yaml, file);
}

TEST(SettingsCheck, EachRefusedValueNamesKeyValuePlaceAndWhatIsAccepted) {
  struct Case {
    const char* yaml;
    const char* problem;  // the whole line; empty: the value is taken
  };
  const Case cases[] = {
      {"sleep: three\n",
       "sleep: \"three\" in /etc/kestrune/kestrune.conf line 1 is not a duration: write 30 or 30s"},
      {"sleep: 0\n",
       "sleep: \"0\" in /etc/kestrune/kestrune.conf line 1 is outside 1ms to 24h: "
       "write 30 or 30s"},
      {"sleep: -5s\n",
       "sleep: \"-5s\" in /etc/kestrune/kestrune.conf line 1 is outside 1ms to "
       "24h: write 30 or 30s"},
      {"\n\nsubminutes: -5\n",
       "subminutes: \"-5\" in /etc/kestrune/kestrune.conf line 3 is "
       "outside 0 to 8784h: write 15 or 15m"},
      {"syslog:\n  port: fifteen\n",
       "syslog.port: \"fifteen\" in /etc/kestrune/kestrune.conf "
       "line 2 is not a whole number: write a port such as 514"},
      {"syslog.port: 70000\n",
       "syslog.port: \"70000\" in /etc/kestrune/kestrune.conf line 1 is "
       "outside 1 to 65535: write a port such as 514"},
      {"syslog.port: 514.5\n",
       "syslog.port: \"514.5\" in /etc/kestrune/kestrune.conf line 1 is "
       "not a whole number: write a port such as 514"},
      {"syslog.proto: tpc\n",
       "syslog.proto: \"tpc\" in /etc/kestrune/kestrune.conf line 1 is not "
       "one of udp, tcp, udp4, tcp4, udp6, tcp6, relp, \"\": empty sends to "
       "the local syslog daemon"},
      {"verbose: maybe\n",
       "verbose: \"maybe\" in /etc/kestrune/kestrune.conf line 1 is not true "
       "or false: write true or false"},
      {"delivery: at-least-one\n",
       "delivery: \"at-least-one\" in /etc/kestrune/kestrune.conf "
       "line 1 is not one of at-most-once, at-least-once"},
      {"minimum_severity: 11\n",
       "minimum_severity: \"11\" in /etc/kestrune/kestrune.conf line 1 "
       "is outside 1 to 10: write a severity from 1 to 10"},
      {"sleep: [1, 2]\n",
       "sleep: a list in /etc/kestrune/kestrune.conf line 1 is not a duration: "
       "write 30 or 30s"},
      // Taken as they are.
      {"sleep: 45\n", ""},
      {"sleep: 200ms\n", ""},
      {"sleep: 1h\n", ""},
      {"subminutes: 0\n", ""},
      {"syslog.port: \"5140\"\n", ""},
      {"syslog.port: 0x1F90\n", ""},
      {"syslog.proto: ''\n", ""},
      {"verbose: 1\n", ""},
      {"verbose: F\n", ""},
      {"output_format: json\n", ""},
      {"subminutes: ''\n", ""},  // no default: empty reads as unset
  };
  for (const auto& c : cases) {
    const auto problems = yamlProblems(c.yaml);
    // The first character is tested because comparing the pointer with "" would compare addresses,
    // not text.
    if (*c.problem == '\0') {
      // front() is evaluated only if the expectation fails, and then there is at least one
      // problem.
      EXPECT_TRUE(problems.empty()) << c.yaml << problems.front();
    } else {
      // ASSERT leaves the test here, so front() is not called on an empty list.
      ASSERT_EQ(problems.size(), 1u) << c.yaml;
      EXPECT_EQ(problems.front(), c.problem);
    }
  }
}

// Whole numbers past 64 bits, and durations whose count of seconds or minutes overflows when
// turned into nanoseconds, are out of range, not read as a saturated or wrapped value.
TEST(SettingsCheck, OverflowingCountsAreRefused) {
  // 153722867280912931 * 60 is 9223372036854775860, 52 past 2^63, so that count overflows as soon
  // as minutes become seconds. The port is 2^64 + 1, which would wrap to 1, a valid port. The last
  // value is 2^63, one more than a signed 64-bit integer can hold.
  const char* cases[] = {
      "subminutes: 99999999999999999999999\n",
      "subminutes: 9223372036854775807\n",
      "subminutes: 153722867280912931\n",  // times a minute in nanoseconds: past 2^63
      "sleep: 9223372036854775807\n",
      "sleep: \"99999999999999999999999\"\n",
      "sleep: 2562047h\n",  // within 2^63 ns, beyond a day
      "syslog.port: 18446744073709551617\n",
      "api.max_answer_bytes: 9223372036854775808\n",
  };
  for (const char* yaml : cases) {
    const auto problems = yamlProblems(yaml);
    ASSERT_EQ(problems.size(), 1u) << yaml;
    // "outside" shows that the text was understood as a number or duration and refused for its
    // size, not for its form.
    EXPECT_NE(problems.front().find(" is outside "), std::string::npos) << problems.front();
  }
}

TEST(SettingsCheck, PlaceIsTheVariableTheLineOfTheFormatOrTheFile) {
  // The file's 45 would pass, so the problem comes from the variable that overrides it. The
  // message names the variable and gives no line.
  EXPECT_EQ(problemsOf(ConfigFormat::Yaml, "sleep: 45\n", {{"KESTRUNE_SLEEP", "abc"}}),
            std::vector<std::string>{"sleep: \"abc\" in environment variable KESTRUNE_SLEEP is "
                                     "not a duration: write 30 or 30s"});
  // Formats that give a line: TOML, INI, properties, dotenv. JSON does not.
  const std::pair<ConfigFormat, const char*> lined[] = {
      {ConfigFormat::Toml, "# first\n[syslog]\nport = \"x\"\n"},
      {ConfigFormat::Ini, "; first\n[syslog]\nport = x\n"},
      {ConfigFormat::Properties, "# first\n\nsyslog.port=x\n"},
      {ConfigFormat::Dotenv, "# first\n\nsyslog.port=x\n"},
  };
  // The port is on the third line of each text, behind comments, blank lines or a section header,
  // so these must count as lines too.
  for (const auto& [format, text] : lined) {
    const auto problems = problemsOf(format, text);
    ASSERT_EQ(problems.size(), 1u) << text;
    EXPECT_TRUE(problems.front().starts_with(
        "syslog.port: \"x\" in /etc/kestrune/kestrune.conf line 3 is not a whole number"))
        << problems.front();
  }
  const auto json = problemsOf(ConfigFormat::Json, R"({"syslog": {"port": "x"}})");
  ASSERT_EQ(json.size(), 1u);
  // "is" follows the path directly, which shows that no line number was put in.
  EXPECT_TRUE(json.front().starts_with("syslog.port: \"x\" in /etc/kestrune/kestrune.conf is"))
      << json.front();
}

TEST(SettingsCheck, EveryProblemIsToldAtOnceInTableOrder) {
  // The file names syslog.port before sleep, but the report starts with sleep: the order is that
  // of the key table.
  const auto problems =
      yamlProblems("syslog.port: abc\nsleep: three\nlogstash.proto: tpc\nkafka.tls: yes please\n");
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_TRUE(problems[0].starts_with("sleep: ")) << problems[0];
  EXPECT_TRUE(problems[1].starts_with("syslog.port: ")) << problems[1];
  EXPECT_TRUE(problems[2].starts_with("logstash.proto: ")) << problems[2];
  EXPECT_TRUE(problems[3].starts_with("kafka.tls: ")) << problems[3];
}

TEST(SettingsCheck, DefaultsOfTheKeyTableAllFitTheirRules) {
  Store store;
  setKnownDefaults(store);
  // No file or variable is set, so the defaults are what gets checked. A key added with a default
  // outside its own range fails here.
  EXPECT_EQ(settingProblems(store, "none"), std::vector<std::string>{});
}

TEST(LikelyFacility, NamesTheTableSpellingMeant) {
  // The guess gets past a different case, a left-out LOG_ prefix and a dropped letter, while a
  // word that is near no name gives nothing.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"local3", "LOG_LOCAL3"},    {"LOCAL3", "LOG_LOCAL3"}, {"log_daemon", "LOG_DAEMON"},
      {"LOG_LOCL3", "LOG_LOCAL3"}, {"daemon", "LOG_DAEMON"}, {"banana", std::nullopt},
  };
  for (const auto& [name, meant] : cases) EXPECT_EQ(likelyFacility(name), meant) << name;
  // The name check itself takes the exact spelling only: local3 is refused although
  // likelyFacility() knows what was meant.
  EXPECT_TRUE(isSyslogName("LOG_LOCAL3"));
  EXPECT_FALSE(isSyslogName("local3"));
}

// The built binary: all problems on standard error, status 2, nothing started or created.
TEST(SettingsCheckE2E, BadValuesStopTheStartWithStatusTwo) {
  testing::TempDir dir;
  // The layout fixes the line numbers expected below: sleep on 1, subminutes on 2, and the port on
  // 5, after "syslog:" and "server".
  dir.write("kestrune.yaml",
            "sleep: three\nsubminutes: 99999999999999999999999\nsyslog:\n  server: 127.0.0.1\n"
            "  port: \"fifteen\"\n");
  testing::ProcessOptions options;
  options.cwd = dir.path();
  options.env = {{"HOME", dir.path().string()}, {"KESTRUNE_VERBOSE", "maybe"}};
  const auto r = testing::runProcess(KESTRUNE_BIN, {"run"}, options);
  EXPECT_EQ(r.status, 2);
  const std::string file = (dir.path() / "kestrune.yaml").string();
  // The variable's problem stands between those of the file, so the order follows the keys and not
  // the sources. A last line gives the count of four. The text is compared whole, so an extra line
  // on standard error would fail.
  EXPECT_EQ(r.err, "sleep: \"three\" in " + file +
                       " line 1 is not a duration: write 30 or 30s\n"
                       "subminutes: \"99999999999999999999999\" in " +
                       file +
                       " line 2 is outside 0 to 8784h: write 15 or 15m\n"
                       "verbose: \"maybe\" in environment variable KESTRUNE_VERBOSE is not true or "
                       "false: write true or false\n"
                       "syslog.port: \"fifteen\" in " +
                       file +
                       " line 5 is not a whole number: write a port such as 514\n"
                       "4 settings cannot be used\n");
  EXPECT_EQ(r.out, "");
  // The check comes before the state file is opened, so a refused start leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kestrune.state"));
}

TEST(SettingsCheckE2E, MisreadFacilityAndMissingApiKeyAreWarnedOnce) {
  testing::TempDir dir;
  // The address is the local host's port 1, so run talks to no outside service and its sign-in is
  // expected to fail.
  const std::string closed = "api.url: http://127.0.0.1:1/apiv1/customer\n";
  dir.write("kestrune.yaml",
            closed + "syslog:\n  server: 127.0.0.1\n  port: 9\n  facility: local3\n");
  testing::ProcessOptions options;
  options.cwd = dir.path();
  options.env = {{"HOME", dir.path().string()}};
  // The prefixed and the dotted names are both cleared, since a key under one of them would keep
  // the warning away.
  options.unset_env = {"KESTRUNE_API_KEY", "KESTRUNE_API_KEY_FILE", "API.KEY", "API.KEY_FILE"};
  // The log escapes quotes inside a message, so the expected text contains the backslashes too.
  const std::string facility =
      "syslog.facility \\\"local3\\\" is not a facility name: records go out with facility 0 "
      "(kernel); did you mean \\\"LOG_LOCAL3\\\"?";
  const std::string key =
      "Neither api.key nor api.key_file is set: sign-in will fail. Set one in the configuration "
      "file, or KESTRUNE_API_KEY_FILE (or KESTRUNE_API_KEY) in the environment";
  // Counts the places where the part occurs, since a warning told twice has to fail just as one
  // not told at all.
  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // help loads the configuration as run does: the facility is told, the key is run's business.
  const auto help = testing::runProcess(KESTRUNE_BIN, {"help"}, options);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(count(help.out, facility), 1u) << help.out;
  EXPECT_EQ(count(help.out, key), 0u) << help.out;

  {
    // run does not end by itself but goes on trying to sign in, so it is started in the background
    // and watched.
    testing::Process run(KESTRUNE_BIN, {"run"}, options);
    // The line about trying again comes after the first failed sign-in, and by then both warnings
    // must be out. The limit of 20 seconds is shorter than the 30 second pause, so the first
    // attempt has to produce it.
    ASSERT_TRUE(run.waitFor(
        [&](const std::string& out, const std::string&) {
          return out.find("Waiting 30 seconds to try logging in again") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << run.out();
    EXPECT_EQ(count(run.out(), facility), 1u) << run.out();
    EXPECT_EQ(count(run.out(), key), 1u) << run.out();
    // The count above has shown that the warning is there, so find() gives a real position: before
    // the start line.
    EXPECT_LT(run.out().find(key), run.out().find("Starting Quillon kestrune")) << run.out();
  }  // ended here: it holds the state file

  // With a key file and the full facility name in place, the same command has nothing left to warn
  // about.
  dir.write("api.key", "secret\n");
  dir.write("kestrune.yaml", closed + "api.key_file: " + (dir.path() / "api.key").string() +
                                 "\nsyslog:\n  server: 127.0.0.1\n  port: 9\n"
                                 "  facility: LOG_LOCAL3\n");
  const auto good = testing::runProcess(KESTRUNE_BIN, {"help"}, options);
  EXPECT_EQ(good.status, 0) << good.err;
  // "facility name" is part of the warning's fixed wording, so this check does not depend on the
  // value or on the suggestion.
  EXPECT_EQ(good.out.find("facility name"), std::string::npos) << good.out;
}

}  // namespace
}  // namespace kestrune
