/*
 * Checks the start-up steps that prepare a state file, fill in default settings, choose the event
 * log format and attach outputs. The state file tests judge the result through system calls on the
 * real path, and the defaults are compared with literals and with the packaged example. Loggers,
 * the store behind config() and the call list live as long as the process, so the tests that
 * change them clear or restore them around their work.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/config_setup.hpp"
#include "app/output_setup.hpp"
#include "app/state_file_check.hpp"
#include "config/defaults.hpp"
#include "config/formats/formats.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The umask belongs to the whole process, so the destructor puts the old one back even when a
// failed ASSERT leaves the test early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(StateFileCheck, CreatesAMissingFileEmptyAndReadableByItsOwnerOnly) {
  TempDir dir;
  const auto path = (dir.path() / "kestrune.state").string();
  // Under a mask of 077 a request for 0666 would also end as 0600, so a zero mask is needed to
  // prove that 0600 is what the function asks for.
  ScopedUmask open_umask(0);  // the mode asked for shows unreduced
  auto fd = openStateFileForCheck(path);
  ASSERT_TRUE(fd) << fd.error().message;
  EXPECT_GE(fd->get(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// The mode 0640 differs from the 0600 a new file gets, so a stray chmod or a re-creation of the
// file would show.
TEST(StateFileCheck, OpensAnExistingFileWithoutTouchingIt) {
  TempDir dir;
  const auto path = dir.write("kestrune.state", "kept").string();
  ::chmod(path.c_str(), 0640);
  {
    auto fd = openStateFileForCheck(path);
    ASSERT_TRUE(fd) << fd.error().message;
    // The access mode is a small number and not a set of flags, so it is cut out with O_ACCMODE
    // before the comparison.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDWR);
  }
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "kept");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Root ignores permission bits, so unwritable places are made from paths that cannot be files.
TEST(StateFileCheck, FailsWhereTheFileCanBeNeitherCreatedNorOpened) {
  TempDir dir;
  const auto blocker = dir.write("plain", "").string();
  // A path below a plain file, a directory and an empty path fail for root too. The empty one
  // gives the message "open : no such file or directory".
  const std::pair<std::string, std::string> cases[] = {
      {blocker + "/kestrune.state", "not a directory"},
      {dir.path().string(), "is a directory"},
      {"", "no such file or directory"},
  };
  for (const auto& [path, reason] : cases) {
    auto fd = openStateFileForCheck(path);
    ASSERT_FALSE(fd) << path;
    EXPECT_EQ(fd.error().message, "open " + path + ": " + reason);
  }
}

TEST(ConfigDefaults, TheKeyTableDefaults) {
  Store store;
  setConfigDefaults(store);
  EXPECT_EQ(store.getString("api.url"), "https://api.quillon.cloud/apiv1/customer");
  EXPECT_EQ(store.getInt("sleep"), 30);
  EXPECT_EQ(store.getInt("minimum_severity"), 1);
  EXPECT_EQ(store.getString("statefile"), "kestrune.state");
  EXPECT_EQ(store.getString("syslog.proto"), "udp");
  EXPECT_EQ(store.getInt("syslog.port"), 514);
  EXPECT_EQ(store.getString("syslog.facility"), "LOG_LOCAL5");
  EXPECT_EQ(store.getInt("graylog.port"), 9000);
  EXPECT_EQ(store.getInt("logstash.port"), 5000);
  EXPECT_EQ(store.getString("logstash.proto"), "tcp");
  EXPECT_EQ(store.getString("logstash.name"), "zazovaridivav");
  EXPECT_EQ(store.getString("splunk.source"), "tolvane");
  EXPECT_EQ(store.getString("splunk.sourcetype"), "_json");
  EXPECT_EQ(store.getString("splunk.index"), "history");
  EXPECT_TRUE(store.get("splunk.url"));
  EXPECT_FALSE(store.get("subminutes"));  // no default: the flag's applies
  EXPECT_FALSE(store.get("verbose"));
  EXPECT_FALSE(store.get("syslog.server"));
}

// The shipped example lists every key, and the defaults it shows are the real ones.
TEST(ConfigDefaults, ExampleConfigurationMatchesTheDefaults) {
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/packaging/kestrune.yaml");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = parseYamlConfig(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // example gets no defaults, so a key left out of the shipped file is missing there and fails the
  // lookup below.
  Store example, defaults;
  example.setFile(*parsed);
  setConfigDefaults(defaults);
  defaults.bindFlag("verbose", false, Value::ofBoolean(false));  // the flags' own defaults
  defaults.bindFlag("subminutes", false, Value::ofInteger(0));
  const char* keys[] = {"api.url",         "api.key",           "api.proxy",     "minimum_severity",
                        "exclude_sources", "include_sources",   "sleep",         "subminutes",
                        "verbose",         "statefile",         "output_format", "syslog.format",
                        "syslog.server",   "syslog.port",       "syslog.proto",  "syslog.facility",
                        "syslog.cert",     "graylog.server",    "graylog.port",  "logstash.server",
                        "logstash.port",   "logstash.proto",    "logstash.name", "slack.webhook",
                        "slack.channel",   "slack.emoji",       "splunk.url",    "splunk.token",
                        "splunk.source",   "splunk.sourcetype", "splunk.index"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(example.get(key));
    // A list reads as empty text, so comparing text alone would miss lists that differ. The
    // optional list also tells an unset key from a blank one.
    EXPECT_EQ(example.getString(key), defaults.getString(key));
    EXPECT_EQ(example.getOptionalStringList(key), defaults.getOptionalStringList(key));
  }
}

TEST(EventLogFormat, OnlyLowerCaseJsonSelectsJsonLines) {
  LogCapture app(AppLogger());
  for (const char* value : {"json", "JSON", ""}) {
    SCOPED_TRACE(value);
    Store store;
    store.setDefault("output_format", Value::ofText(value));
    chooseEventLogFormat(store);
    LogCapture events(EventLog());
    EventLog().info("hello there", {{"empty", std::string()}});
    if (std::string_view(value) == "json") {
      EXPECT_EQ(events.text().substr(0, 1), "{");
    } else {
      EXPECT_EQ(events.text(), "level=info msg=\"hello there\" empty=\"\"\n");
    }
  }
  const auto lines = app.lines();
  // Three values give one line: the JSON choice is announced, while the other two values pass
  // silently.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=info msg=\"Setting JSON format for output\""), std::string::npos);
  // The event log outlives the test, so its text format is set again for whatever runs next in
  // this process.
  EventLog().setTextFormat(TextSettings::eventLog());
}

// Records what the fake blocks saw, in order.
std::vector<std::string>& calls() {
  static std::vector<std::string> list;
  return list;
}

TEST(OutputSetup, EnabledBlocksRunInTableOrderEachAnnouncedFirst) {
  calls().clear();
  const OutputBlock blocks[] = {
      {"kt.first.server", "Configuring First hook",
       [](OutputSetupContext&) {
         // Logging from inside the block makes its place between the two announcements visible in
         // the captured lines.
         calls().push_back("first");
         AppLogger().info("first attached");
       }},
      {"kt.off.server", "Configuring Off hook",
       [](OutputSetupContext&) { calls().push_back("off"); }},
      {"kt.last.url", "Configuring Last hook",
       [](OutputSetupContext& c) {
         calls().push_back("last");
         // The callback is queued in the context. attachOutputs() must not run it, which is why
         // "drained" is absent from the calls expected below.
         c.before_return.push_back([] { calls().push_back("drained"); });
       }},
  };
  Store& store = config();
  store.reset();
  store.setDefault("kt.first.server", Value::ofText("syslog.example"));
  // An empty setting keeps a block off: it neither runs nor logs, so three lines remain, two from
  // the first block's turn and one from the last.
  store.setDefault("kt.off.server", Value::ofText(""));
  store.setDefault("kt.last.url", Value::ofText("https://collector.example"));
  LogCapture app(AppLogger());
  OutputSetupContext context;
  attachOutputs(blocks, context);
  EXPECT_EQ(calls(), (std::vector<std::string>{"first", "last"}));
  const auto lines = app.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("msg=\"Configuring First hook\""), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"first attached\""), std::string::npos);
  EXPECT_NE(lines[2].find("msg=\"Configuring Last hook\""), std::string::npos);
  ASSERT_EQ(context.before_return.size(), 1u);
  store.reset();
}

}  // namespace
}  // namespace kestrune
