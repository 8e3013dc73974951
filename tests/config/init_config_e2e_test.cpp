// initConfig driven through the built binary: `kestrune help` loads the configuration first.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::ProcessOptions;
using testing::ProcessRun;
using testing::TempDir;
namespace fs = std::filesystem;

// Log lines start with a time that changes from run to run, so tests look for a part of the output
// instead of comparing it whole.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// gtest builds a new fixture object for each test, so tests do not share folders. Several runs
// within one test do: a state file left by an earlier run is still there for the next check.
class InitConfigE2E : public ::testing::Test {
 protected:
  // Runs kestrune in the working directory with HOME pointing at the home folder. Every
  // configuration variable the test does not set is removed.
  ProcessRun run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessOptions options = optionsWith(std::move(env));
    return testing::runProcess(KESTRUNE_BIN, args, options);
  }
  // Kept apart from run() for the tests that change the environment further or start the binary
  // through another program.
  ProcessOptions optionsWith(std::map<std::string, std::string> env) {
    ProcessOptions options;
    options.cwd = wd_.path();
    options.env = std::move(env);
    // emplace leaves an existing entry alone, so a test may pass a HOME of its own.
    options.env.emplace("HOME", home_.path().string());
    // Variables override the file, so a value from the surrounding shell would change the result.
    // A name the test sets itself must stay off this list.
    for (const char* name : {"STATEFILE", "VERBOSE", "OUTPUT_FORMAT"})
      if (!options.env.contains(name)) options.unset_env.push_back(name);
    return options;
  }
  // Loading ends by creating the state file, so its name tells which configuration won. Tests give
  // each candidate its own statefile value and look for that name here.
  bool inWd(const std::string& name) const { return fs::exists(wd_.path() / name); }

  TempDir home_, wd_;
};

// A configuration file that is no regular file is refused at once, whether named or found: a
// FIFO would hold the start for ever, a device give endless bytes.
TEST_F(InitConfigE2E, AConfigurationFileThatIsNoRegularFileIsRefused) {
  // The names end in .yaml so that the extension cannot be the reason for the refusal.
  ASSERT_EQ(::mkfifo((wd_.path() / "fifo.yaml").c_str(), 0600), 0);
  // The link is reported as a character device, so the check looks at the link's target.
  fs::create_symlink("/dev/zero", wd_.path() / "zero.yaml");
  fs::create_directory(wd_.path() / "folder.yaml");
  const std::pair<std::string, std::string> cases[] = {
      {"fifo.yaml", "is a FIFO"},
      {"zero.yaml", "is a character device"},
      {"folder.yaml", "is a directory"},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    const std::string path = (wd_.path() / name).string();
    auto r = run({"help", "--config", path});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(
        r.err.ends_with("level=panic msg=\"" + path + " " + kind + ", not a regular file\"\n"))
        << r.err;
  }
  // Found by its name in the working directory.
  fs::rename(wd_.path() / "fifo.yaml", wd_.path() / "kestrune.yaml");
  auto found = run({"help"});
  EXPECT_EQ(found.status, 2) << found.out << found.err;
  EXPECT_TRUE(found.err.ends_with("level=panic msg=\"" + (wd_.path() / "kestrune.yaml").string() +
                                  " is a FIFO, not a regular file\"\n"))
      << found.err;
}

TEST_F(InitConfigE2E, NoConfigurationFileStopsHelpButNotTheHelpFlag) {
  auto r = run({"help"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The home folder is listed before the working directory, in the order of the search. Quotes
  // inside msg are escaped in the log, hence the doubled escapes.
  const std::string expected = "level=panic msg=\"Config File \\\"kestrune\\\" Not Found in \\\"[" +
                               home_.path().string() + " " + wd_.path().string() + "]\\\"\"\n";
  EXPECT_TRUE(r.err.starts_with("time=\"")) << r.err;
  EXPECT_TRUE(r.err.ends_with(expected)) << r.err;
  // One line end means one log line and nothing after it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  auto flag = run({"--help"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_TRUE(flag.out.starts_with("Download events from Quillon API")) << flag.out;
  // Neither the failed run nor the one with the flag gets as far as creating the default state
  // file.
  EXPECT_FALSE(inWd("kestrune.state"));
}

TEST_F(InitConfigE2E, WithoutHomeOnlyTheWorkingDirectoryIsSearched) {
  ProcessOptions options = optionsWith({});
  // HOME has to go twice: from the variables handed over, where optionsWith() put it, and from
  // those the child would inherit.
  options.env.erase("HOME");
  options.unset_env.push_back("HOME");
  auto result = testing::runProcess(KESTRUNE_BIN, {"help"}, options);
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(contains(result.err, "Not Found in \\\"[" + wd_.path().string() + "]\\\""))
      << result.err;
}

TEST_F(InitConfigE2E, ExplicitFileExtensionDecidesTheFormat) {
  // The content would do for a properties file, but the format is taken from the extension alone
  // and "conf" is none.
  wd_.write("settings.conf", "statefile = conf.state\n");
  auto conf = run({"-c", "settings.conf", "help"});
  EXPECT_EQ(conf.status, 2);
  EXPECT_TRUE(contains(conf.err, "level=panic msg=\"Unsupported Config Type \\\"conf\\\"\""))
      << conf.err;

  wd_.write("settings.yml", "statefile: yml.state\n");
  auto yml = run({"--config=settings.yml", "help"});
  EXPECT_EQ(yml.status, 0) << yml.err;
  EXPECT_TRUE(inWd("yml.state"));

  auto missing = run({"-c", "absent.json", "help"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(contains(missing.err, "msg=\"open absent.json: no such file or directory\""))
      << missing.err;
}

TEST_F(InitConfigE2E, ParseErrorStopsWithTheParserMessage) {
  wd_.write("kestrune.toml", "statefile = = 1\n");
  auto r = run({"help"});
  EXPECT_EQ(r.status, 2);
  // Only the prefix is fixed here; the rest of the message is the parser's own.
  EXPECT_TRUE(contains(r.err, "level=panic msg=\"While parsing config: ")) << r.err;
  EXPECT_FALSE(inWd("kestrune.state"));
}

TEST_F(InitConfigE2E, JsonBeatsYamlAndHomeBeatsTheWorkingDirectory) {
  wd_.write("kestrune.yaml", "statefile: wd-yaml.state\n");
  wd_.write("kestrune.json", R"({"statefile": "wd-json.state"})");
  EXPECT_EQ(run({"help"}).status, 0);
  EXPECT_TRUE(inWd("wd-json.state"));
  EXPECT_FALSE(inWd("wd-yaml.state"));

  // The JSON file is still in the working directory, so the folder weighs more than the format:
  // YAML at home beats JSON here.
  home_.write("kestrune.yaml", "statefile: home-yaml.state\n");
  EXPECT_EQ(run({"help"}).status, 0);
  EXPECT_TRUE(inWd("home-yaml.state"));  // relative to the working directory
}

TEST_F(InitConfigE2E, EnvironmentOverridesTheFileUnlessEmpty) {
  wd_.write("kestrune.yaml", "statefile: file.state\n");
  EXPECT_EQ(run({"help"}, {{"STATEFILE", ""}}).status, 0);
  EXPECT_TRUE(inWd("file.state"));
  // file.state is left over from the run before, so only the presence of env.state says something
  // about this one.
  EXPECT_EQ(run({"help"}, {{"STATEFILE", "env.state"}}).status, 0);
  EXPECT_TRUE(inWd("env.state"));
}

TEST_F(InitConfigE2E, StateFileIsCreatedForItsOwnerOnly) {
  wd_.write("kestrune.yaml", "sleep: 45\n");
  // The child inherits the umask. With 0 nothing is masked, so mode 0600 has to come from the
  // program itself. The old mask is put back before the first ASSERT, which would leave the test
  // and keep it changed for the whole process.
  const mode_t old = ::umask(0);
  auto r = run({"help"});
  ::umask(old);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((wd_.path() / "kestrune.state").c_str(), &st), 0);
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits as well as the
  // permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(InitConfigE2E, UnwritableStateFileEndsWith255) {
  // A regular file used as a folder makes the open fail for root too, which a permission would
  // not.
  wd_.write("plain", "");
  wd_.write("kestrune.yaml", "statefile: plain/kestrune.state\n");
  auto r = run({"help"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(contains(r.out,
                       "level=error msg=\"Error opening statefile\" "
                       "error=\"open plain/kestrune.state: not a directory\"\n"))
      << r.out;
  // The failure comes before the command runs, so no help text is printed.
  EXPECT_FALSE(contains(r.out, "Download events"));
}

// A folder without write permission only stops someone other than root.
TEST_F(InitConfigE2E, ReadOnlyFolderStopsAnUnprivilegedUser) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to switch to user nobody";
  // The unprivileged user has to get into both folders to read the configuration; only "ro" is
  // closed to writing.
  fs::permissions(home_.path(), fs::perms(0755));
  fs::permissions(wd_.path(), fs::perms(0755));
  fs::create_directory(wd_.path() / "ro");
  fs::permissions(wd_.path() / "ro", fs::perms(0555));
  wd_.write("kestrune.yaml", "statefile: ro/kestrune.state\n");
  const char* setpriv = "/usr/bin/setpriv";
  if (!fs::exists(setpriv)) GTEST_SKIP() << "needs setpriv to switch users";
  // Root is not held back by permission bits, so the binary runs under another user and group,
  // with the supplementary groups dropped.
  auto result = testing::runProcess(
      setpriv,
      {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
       "--clear-groups", KESTRUNE_BIN, "help"},
      optionsWith({}));
  EXPECT_EQ(result.status, 255) << result.err;
  EXPECT_TRUE(contains(result.out, "error=\"open ro/kestrune.state: permission denied\""))
      << result.out;
}

TEST_F(InitConfigE2E, OnlyLowerCaseJsonAnnouncesTheJsonFormat) {
  wd_.write("kestrune.yaml", "output_format: json\n");
  auto json = run({"help"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(contains(json.out, "level=info msg=\"Setting JSON format for output\"")) << json.out;

  // Any other spelling is refused rather than read as text.
  wd_.write("kestrune.yaml", "output_format: JSON\n");
  auto upper = run({"help"});
  EXPECT_EQ(upper.status, 2);
  EXPECT_FALSE(contains(upper.out, "Setting JSON format")) << upper.out;
  EXPECT_TRUE(contains(upper.err, "output_format: \"JSON\" in ")) << upper.err;
}

TEST_F(InitConfigE2E, VerboseFromTheFileUnlessTheFlagSaysOtherwise) {
  // This line is logged at debug level, so its presence shows that verbose is in force.
  const std::string loaded = "level=debug msg=\"All configurations locked and loaded\"";
  wd_.write("kestrune.yaml", "verbose: true\n");
  EXPECT_TRUE(contains(run({"help"}).out, loaded));
  EXPECT_FALSE(contains(run({"--verbose=false", "help"}).out, loaded));

  // The file no longer sets verbose, so the flag and the variable have to turn it on by
  // themselves.
  wd_.write("kestrune.yaml", "sleep: 45\n");
  EXPECT_FALSE(contains(run({"help"}).out, loaded));
  EXPECT_TRUE(contains(run({"help", "-v"}).out, loaded));
  EXPECT_TRUE(contains(run({"help"}, {{"VERBOSE", "1"}}).out, loaded));
}

}  // namespace
}  // namespace kestrune
