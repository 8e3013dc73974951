#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "setup/config_report.hpp"
#include "setup/config_setup.hpp"
#include "setup/output_setup.hpp"
#include "setup/state_file_check.hpp"
#include "config/formats/formats.hpp"
#include "config/known_keys.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "support/log_capture.hpp"
#include "support/recording_reporter.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::LogCapture;
using testing::RecordingHook;
using testing::RecordingReporter;
using testing::TempDir;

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
  ScopedUmask open_umask(0);  // the mode asked for shows unreduced
  auto fd = openStateFileForCheck(path);
  ASSERT_TRUE(fd) << fd.error().message;
  EXPECT_GE(fd->get(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(StateFileCheck, OpensAnExistingFileWithoutTouchingIt) {
  TempDir dir;
  const auto path = dir.write("kestrune.state", "kept").string();
  ::chmod(path.c_str(), 0640);
  {
    auto fd = openStateFileForCheck(path);
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDWR);
  }
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "kept");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Root ignores permission bits, so unwritable places are made from paths that cannot be files;
// paths that are not plain files are refused without being opened for long.
TEST(StateFileCheck, FailsWhereTheFileCanBeNeitherCreatedNorOpened) {
  TempDir dir;
  const auto blocker = dir.write("plain", "").string();
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, dir.path() / "link-to-fifo");
  const std::pair<std::string, std::string> cases[] = {
      {blocker + "/kestrune.state", "open " + blocker + "/kestrune.state: not a directory"},
      {"", "open : no such file or directory"},
      {dir.path().string(), dir.path().string() + " is a directory, not a regular file"},
      {fifo.string(), fifo.string() + " is a FIFO, not a regular file"},
      {(dir.path() / "link-to-fifo").string(), fifo.string() + " is a FIFO, not a regular file"},
  };
  for (const auto& [path, error] : cases) {
    auto fd = openStateFileForCheck(path);
    ASSERT_FALSE(fd) << path;
    EXPECT_EQ(fd.error().message, error);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(StateFileCheck, FollowsALinkToTheFileItNames) {
  TempDir dir;
  const auto link = dir.path() / "kestrune.state";
  std::filesystem::create_symlink("data.state", link);  // dangling until the check creates it
  ASSERT_TRUE(openStateFileForCheck(link.string()));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((dir.path() / "data.state").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(StateFileCheck, AcceptsACharacterDeviceAsItIs) {
  TempDir dir;
  struct stat st {};
  const auto device = dir.path() / "null";
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod not permitted";
  }
  ASSERT_TRUE(openStateFileForCheck(device.string()));
  ASSERT_EQ(::lstat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Another process holding the file (here: another open of it, locked) keeps the check from
// starting a second instance; the error tells why, with its own kind.
TEST(StateFileCheck, RefusesAFileAnotherProcessHoldsLocked) {
  TempDir dir;
  const auto path = dir.write("kestrune.state", "").string();
  const UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  auto fd = openStateFileForCheck(path);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message, path + ": in use by another kestrune process");
  EXPECT_EQ(fd.error().kind, ErrorKind::Locked);
  ASSERT_EQ(::flock(other.get(), LOCK_UN), 0);
  ASSERT_TRUE(openStateFileForCheck(path)) << "free again once the other lets go";
  ASSERT_TRUE(openStateFileForCheck(path)) << "a second start-up in this process holds it already";
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock is held";
}

// A save cut short by a crash leaves its temporary file, tokens and all; the next start removes
// it, and nothing else.
TEST(StateFileCheck, RemovesTheTemporaryFilesACrashedSaveLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user to own a file";
  TempDir dir;
  const auto path = dir.path() / "kestrune.state";
  dir.write("kestrune.state.tmp-a1B2c3", "tokens");
  dir.write("kestrune.state.tmp-longer1", "kept");
  dir.write("other.state.tmp-a1B2c3", "kept");
  const auto foreign = dir.write("kestrune.state.tmp-zzzzzz", "kept");
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  std::filesystem::create_directory(dir.path() / "kestrune.state.tmp-dir123");
  ASSERT_TRUE(openStateFileForCheck(path.string()));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "kestrune.state", "kestrune.state.tmp-dir123", "kestrune.state.tmp-longer1",
                       "kestrune.state.tmp-zzzzzz", "other.state.tmp-a1B2c3"}));
}

TEST(ConfigDefaults, TheKeyTableDefaults) {
  Store store;
  setKnownDefaults(store);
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
  EXPECT_EQ(store.getString("splunk.timeout"), "20s");
  EXPECT_TRUE(store.get("splunk.url"));
  EXPECT_FALSE(store.get("subminutes"));  // no default: the flag's applies
  EXPECT_FALSE(store.get("verbose"));
  EXPECT_FALSE(store.get("syslog.server"));
}

// The shipped example lists every key of the table, with its default and its line of help.
TEST(ConfigDefaults, ExampleConfigurationMatchesTheDefaults) {
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/packaging/kestrune.yaml");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = parseYamlConfig(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  Store example, defaults;
  example.setFile(*parsed);
  setKnownDefaults(defaults);
  defaults.bindFlag("verbose", false, Value::ofBoolean(false));  // the flags' own defaults
  defaults.bindFlag("subminutes", false, Value::ofInteger(0));
  for (const auto& known : knownKeys()) {
    const std::string key(known.name);
    SCOPED_TRACE(key);
    // The example's comment on the key begins with the table's line of help.
    EXPECT_NE(text.find("# " + std::string(known.help)), std::string::npos);
    if (known.map) continue;  // a table of names of its own: its entries are examples
    ASSERT_TRUE(example.get(key));
    // The example recommends the delivery that loses nothing; the default keeps the old promise.
    if (key == "delivery") {
      EXPECT_EQ(example.getString(key), "at-least-once");
    } else {
      EXPECT_EQ(example.getString(key), defaults.getString(key));
    }
    // The example's comment on the key begins with the table's line of help.
    EXPECT_NE(text.find("# " + std::string(known.help)), std::string::npos);
  }
  for (const char* key : {"exclude_sources", "include_sources"}) {
    EXPECT_EQ(example.getOptionalStringList(key), defaults.getOptionalStringList(key)) << key;
  }
}

TEST(SplunkSetup, TheExchangeLimitIsAPositiveDurationInSecondsByDefault) {
  using std::chrono::milliseconds;
  const struct {
    Value setting;
    milliseconds limit;
    bool warned;
  } cases[] = {
      {Value::ofText("20s"), milliseconds(20000), false},
      {Value::ofText("1500ms"), milliseconds(1500), false},
      {Value::ofInteger(3), milliseconds(3000), false},  // a plain number counts seconds
      {Value::ofText("0"), milliseconds(20000), true},   // zero would be no limit at all
      {Value::ofText("-5s"), milliseconds(20000), true},
      {Value::ofText("500us"), milliseconds(20000), true},
      {Value::ofText("soon"), milliseconds(20000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(valueToString(c.setting));
    Store store;
    setKnownDefaults(store);
    store.bindFlag("splunk.timeout", true, c.setting);
    LogCapture app(AppLogger());
    EXPECT_EQ(splunkExchangeLimit(store), c.limit);
    const auto lines = app.lines();
    ASSERT_EQ(lines.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(lines[0].find("level=warning msg=\"splunk.timeout is not a positive duration; "
                              "the limit is 20s\""),
                std::string::npos)
          << lines[0];
    }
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
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=info msg=\"Setting JSON format for output\""), std::string::npos);
  EventLog().setTextFormat(TextSettings::eventLog());
}

// Addresses may carry a password or a token in their user information or query; -v shows the
// address without them.
TEST(ConfigReport, AddressesShowWithoutUserInformationOrQuery) {
  struct Case {
    const char* key;
    const char* value;
    const char* shown;
  };
  const Case cases[] = {
      {"api.url", "https://op:pw-secret@api.example.net:8443/v1/?token=q-secret#frag",
       "https://api.example.net:8443/v1/"},
      {"api.proxy", "http://puser:proxy-secret@proxy.example.net:3128",
       "http://proxy.example.net:3128/"},
      {"api.proxy", "puser:proxy-secret@proxy.example.net:3128", "http://proxy.example.net:3128/"},
      {"splunk.url", "https://hec.example.net/services/collector?token=hec-secret",
       "https://hec.example.net/services/collector"},
      {"splunk.url", "::not a url secret", "(not a valid URL)"},
  };
  LogCapture app(AppLogger());
  const Level before = AppLogger().level();
  AppLogger().setLevel(Level::Debug);
  for (const Case& c : cases) {
    Store store;
    store.bindFlag(c.key, true, Value::ofText(c.value));
    reportConfigSources(store, "kestrune.yaml");
  }
  AppLogger().setLevel(before);
  const std::string text = app.text();
  for (const Case& c : cases) {
    EXPECT_NE(text.find(std::string("Setting ") + c.key + " = " + c.shown + " from"),
              std::string::npos)
        << c.value << "\n"
        << text;
  }
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// Records what the fake blocks saw, in order.
std::vector<std::string>& calls() {
  static std::vector<std::string> list;
  return list;
}

// A hook that notes its flush in calls().
class NamedHook : public RecordingHook {
 public:
  explicit NamedHook(std::string name) : name_(std::move(name)) {}
  bool flush(std::chrono::milliseconds) override {
    calls().push_back(name_ + " flushed");
    return true;
  }

 private:
  std::string name_;
};

Result<HookPtr> namedHook(std::string name) {
  calls().push_back(name);
  return HookPtr(std::make_unique<NamedHook>(std::move(name)));
}

TEST(OutputSetup, EnabledBlocksRunInTableOrderAndAFailedOneIsReportedAndLeftOut) {
  calls().clear();
  const OutputBlock blocks[] = {
      {.enabling_key = "kt.first.server",
       .announcement = "Configuring First hook",
       .setup = [](const Store&, OutputEnv) { return namedHook("first"); }},
      {.enabling_key = "kt.broken.server",
       .announcement = "Configuring Broken hook",
       .setup = [](const Store&, OutputEnv) -> Result<HookPtr> {
         return fail("dial tcp: connection refused");
       },
       .failure_message = "Unable to connect to broken daemon"},
      {.enabling_key = "kt.off.server",
       .announcement = "Configuring Off hook",
       .setup = [](const Store&, OutputEnv) { return namedHook("off"); }},
      {.enabling_key = "kt.last.url",
       .announcement = "Configuring Last hook",
       .setup = [](const Store&, OutputEnv) { return namedHook("last"); },
       .after_attach = [] { calls().push_back("last attached"); },
       .flush_at_end = true},
  };
  Store& store = config();
  store.reset();
  store.setDefault("kt.first.server", Value::ofText("syslog.example"));
  store.setDefault("kt.broken.server", Value::ofText("broken.example"));
  store.setDefault("kt.off.server", Value::ofText(""));
  store.setDefault("kt.last.url", Value::ofText("https://collector.example"));
  RecordingReporter reported;
  LogCapture app(AppLogger());
  LogCapture events(EventLog());
  OutputSetupContext context;
  attachOutputs(blocks, context);
  EXPECT_EQ(calls(), (std::vector<std::string>{"first", "last", "last attached"}));
  EXPECT_EQ(reported.messages(), std::vector<std::string>{"dial tcp: connection refused"});
  const auto lines = app.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("msg=\"Configuring First hook\""), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"Configuring Broken hook\""), std::string::npos);
  EXPECT_NE(lines[2].find("level=error msg=\"Unable to connect to broken daemon\""),
            std::string::npos);
  EXPECT_EQ(lines[2].find("refused"), std::string::npos);  // the error's text is not logged
  EXPECT_NE(lines[3].find("msg=\"Configuring Last hook\""), std::string::npos);

  finishOutputs(context);
  EXPECT_EQ(calls().back(), "last flushed");
  store.reset();
}

// The syslog row says why it could not connect (certificate, name, refusal), as a field.
TEST(OutputSetup, AFailedBlockThatTellsWhyCarriesTheErrorAsAField) {
  const OutputBlock blocks[] = {
      {.enabling_key = "kt.why.server",
       .announcement = "Configuring Why hook",
       .setup = [](const Store&, OutputEnv) -> Result<HookPtr> {
         return fail("tls tcp 127.0.0.1:6514: certificate verify failed: self-signed certificate");
       },
       .failure_message = "Unable to connect to why daemon",
       .failure_reason = true},
  };
  Store& store = config();
  store.reset();
  store.setDefault("kt.why.server", Value::ofText("127.0.0.1"));
  RecordingReporter reported;
  LogCapture app(AppLogger());
  OutputSetupContext context;
  attachOutputs(blocks, context);
  store.reset();
  const auto lines = app.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(
      "level=error msg=\"Unable to connect to why daemon\" error=\"tls tcp 127.0.0.1:6514: "
      "certificate verify failed: self-signed certificate\""))
      << lines[1];
  EXPECT_EQ(reported.messages().size(), 1u);
}

// Outside CEF mode a webhook takes the events away from every other output: said once at start,
// naming those outputs and what they still get.
TEST(OutputSetup, WarnsOnceWhenTheWebhookLeavesOtherOutputsWithoutEvents) {
  const auto block = [](std::string_view name, std::string_view key) {
    return OutputBlock{.name = name,
                       .enabling_key = key,
                       .announcement = "Configuring a hook",
                       .setup = [](const Store&, OutputEnv) { return namedHook("any"); }};
  };
  const OutputBlock blocks[] = {
      block("syslog", "kt.syslog.server"), block("graylog", "kt.graylog.server"),
      block("slack", "kt.slack.webhook"), block("splunk", "kt.splunk.url")};
  struct Case {
    std::vector<std::string> enabled;
    std::string format;
    std::string warned;  // the outputs named, as the line writes them; empty: no warning
  };
  const Case cases[] = {
      {{"graylog", "slack"}, "", "graylog"},
      {{"syslog", "slack", "splunk"}, "json", "\"syslog, splunk\""},
      {{"graylog", "slack"}, "cef", ""},
      {{"slack"}, "", ""},
      {{"syslog", "graylog"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + ::testing::PrintToString(c.enabled));
    Store& store = config();
    store.reset();
    for (const std::string& name : c.enabled) {
      for (const OutputBlock& b : blocks) {
        if (b.name == name) store.setDefault(std::string(b.enabling_key), Value::ofText("on"));
      }
    }
    store.setDefault("syslog.format", Value::ofText(c.format));
    LogCapture app(AppLogger());
    OutputSetupContext context;
    attachOutputs(blocks, context);
    store.reset();
    const std::string text = app.text();
    if (c.warned.empty()) {
      EXPECT_EQ(text.find("level=warning"), std::string::npos) << text;
      continue;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') - 1, std::ssize(c.enabled)) << text;
    EXPECT_NE(text.find("level=warning msg=\"Events go to Slack only while slack.webhook is set "
                        "outside CEF mode\" outputs=" +
                        c.warned +
                        " still_receive=\"the event log's error records (sign-in, token "
                        "refresh, event list) as JSON lines\"\n"),
              std::string::npos)
        << text;
  }
}

TEST(OutputSetup, ABlockThatMustConnectEndsTheProcessWithItsError) {
  const OutputBlock blocks[] = {
      {.enabling_key = "kt.stash.server",
       .announcement = "Configuring Stash hook",
       .setup = [](const Store&, OutputEnv) -> Result<HookPtr> {
         return fail("dial tcp 127.0.0.1:1: refused");
       },
       .on_failure = OnSetupFailure::EndProcess},
  };
  EXPECT_EXIT(
      {
        config().reset();
        config().setDefault("kt.stash.server", Value::ofText("127.0.0.1"));
        AppLogger().setOutput(STDERR_FILENO);
        OutputSetupContext context;
        attachOutputs(blocks, context);
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"dial tcp 127.0.0.1:1: refused\"");
}

}  // namespace
}  // namespace kestrune
