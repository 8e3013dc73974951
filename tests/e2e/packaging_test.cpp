// The files an installation ships: the systemd unit passes systemd's own check, the manual page
// renders cleanly, and the manual page and the example configuration cover every setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "config/config_file.hpp"
#include "config/known_keys.hpp"
#include "config/store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program's path on PATH, or empty.
fs::path findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

const fs::path kManPage = fs::path(KESTRUNE_SOURCE_DIR) / "docs/kestrune.1";

// The built unit with ExecStart on the built binary: the installed path need not exist here.
fs::path writeBuiltUnit(const testing::TempDir& dir) {
  std::string unit = readFile(fs::path(KESTRUNE_BUILD_DIR) / "kestrune.service");
  EXPECT_FALSE(unit.empty()) << "the build configures the unit";
  const std::string exec = "ExecStart=";
  const auto at = unit.find("\n" + exec);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return {};
  const auto binary_start = at + 1 + exec.size();
  unit.replace(binary_start, unit.find(' ', binary_start) - binary_start, KESTRUNE_BIN);
  return dir.write("kestrune.service", unit);
}

TEST(Packaging, UnitPassesSystemdAnalyzeVerify) {
  const auto analyze = findProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir;
  const auto path = writeBuiltUnit(dir);
  ASSERT_FALSE(path.empty());
  // Documentation=man:kestrune(1) is looked up too: offer the page on MANPATH.
  fs::create_directories(dir.path() / "man/man1");
  fs::copy_file(kManPage, dir.path() / "man/man1/kestrune.1");

  const auto run = testing::runProcess(analyze, {"verify", path.string()},
                                       {.env = {{"MANPATH", (dir.path() / "man").string()}}},
                                       std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("kestrune.service"), std::string::npos) << run.err;
}

// systemd's own rating of the sandbox: 1.5 or less on its scale of 0 to 10. The threshold is
// given in tenths; above it the command fails.
TEST(Packaging, UnitExposureRatedAtMostOneAndAHalf) {
  const auto analyze = findProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir;
  const auto path = writeBuiltUnit(dir);
  ASSERT_FALSE(path.empty());
  const auto run =
      testing::runProcess(analyze, {"security", "--offline=true", "--threshold=15", path.string()},
                          {}, std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Overall exposure level for kestrune.service: "), std::string::npos)
      << run.out << run.err;
}

// The unit's memory ceiling lies above the peak the default answer limit allows (the answer held
// whole, a quarter more beside it, and the process's own few MiB), and it bounds the tasks.
TEST(Packaging, UnitLimitsMemoryAboveTheAnswerLimitsPeakAndLimitsTasks) {
  const std::string unit = readFile(fs::path(KESTRUNE_BUILD_DIR) / "kestrune.service");
  const std::regex memory(R"(\nMemoryMax=(\d+)G\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, memory)) << unit;
  const std::int64_t ceiling = std::stoll(m[1].str()) << 30;
  const KnownKey* limit = findKnownKey("api.max_answer_bytes");
  ASSERT_NE(limit, nullptr);
  EXPECT_GT(ceiling, limit->fallback.integer + limit->fallback.integer / 4 + (16 << 20));
  EXPECT_TRUE(std::regex_search(unit, std::regex(R"(\nTasksMax=\d+\n)"))) << unit;
}

// The maintainer scripts as dpkg runs them, with deb-systemd-helper working below a scratch root
// (DPKG_ROOT): install, the operator's `systemctl enable`, a first run's state, upgrade, remove,
// purge. Remove masks the unit and keeps the links, as a removed package keeps its configuration;
// purge leaves no link, no mask and no state folder with its tokens.
class MaintainerScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = findProgram("deb-systemd-helper");
    if (helper_.empty()) GTEST_SKIP() << "deb-systemd-helper is not installed";
    fs::create_directories(root() / "lib/systemd/system");
    fs::copy_file(fs::path(KESTRUNE_BUILD_DIR) / "kestrune.service",
                  root() / "lib/systemd/system/kestrune.service");
  }

  fs::path root() const { return dir_.path(); }

  void run(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{(kScripts / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran = testing::runProcess("/bin/sh", argv,
                                         {.env = {{"DPKG_ROOT", root().string()},
                                                  {"DPKG_MAINTSCRIPT_PACKAGE", "kestrune"},
                                                  {"DPKG_MAINTSCRIPT_NAME", script}}},
                                         std::chrono::seconds(30));
    EXPECT_EQ(ran.status, 0) << script << " " << (args.empty() ? "" : args[0]) << ran.err;
  }

  // Every file and link below the root but the unit itself, as "path" or "path -> target".
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.is_directory() && !entry.is_symlink()) continue;
      const auto rel = fs::relative(entry.path(), root()).string();
      if (rel == "lib/systemd/system/kestrune.service") continue;
      found.push_back(entry.is_symlink() ? rel + " -> " + fs::read_symlink(entry.path()).string()
                                         : rel);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  const fs::path kScripts = fs::path(KESTRUNE_SOURCE_DIR) / "packaging/debian";
  const std::string kWantsLink = "etc/systemd/system/multi-user.target.wants/kestrune.service";
  testing::TempDir dir_;
  fs::path helper_;
};

TEST_F(MaintainerScripts, PurgeLeavesNoLinkAndNoTokens) {
  run("postinst", {"configure"});
  // Installed, not enabled: the service needs its configuration and key first.
  EXPECT_FALSE(fs::is_symlink(root() / kWantsLink));

  fs::create_directories((root() / kWantsLink).parent_path());
  fs::create_symlink("/lib/systemd/system/kestrune.service", root() / kWantsLink);
  fs::create_directories(root() / "var/lib/private/kestrune");
  dir_.write("var/lib/private/kestrune/kestrune.state", "tokens");
  fs::create_symlink("private/kestrune", root() / "var/lib/kestrune");

  run("prerm", {"upgrade", "1.2.0"});
  run("postinst", {"configure", "1.1.0"});
  EXPECT_TRUE(fs::is_symlink(root() / kWantsLink)) << "an upgrade keeps the service enabled";

  run("prerm", {"remove"});
  fs::remove(root() / "lib/systemd/system/kestrune.service");
  run("postrm", {"remove"});
  EXPECT_EQ(fs::read_symlink(root() / "etc/systemd/system/kestrune.service"), "/dev/null")
      << "a removed unit is masked";
  EXPECT_TRUE(fs::exists(root() / "var/lib/private/kestrune/kestrune.state"))
      << "remove keeps the state";

  run("postrm", {"purge"});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// What `make install` and the package put below the prefix: examples where the README sends
// operators, the manual page and changelog compressed, the copyright file.
TEST(Packaging, InstallShipsDocumentationWhereDebianExpectsIt) {
  const auto cmake = findProgram("cmake");
  if (cmake.empty()) GTEST_SKIP() << "cmake is not on PATH";
  testing::TempDir dir;
  const auto run = testing::runProcess(
      cmake, {"--install", KESTRUNE_BUILD_DIR, "--prefix", (dir.path() / "usr").string()}, {},
      std::chrono::seconds(60));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto doc = dir.path() / "usr/share/doc/kestrune";
  for (const auto& entry :
       fs::directory_iterator(fs::path(KESTRUNE_SOURCE_DIR) / "packaging/examples")) {
    EXPECT_TRUE(fs::exists(doc / "examples" / entry.path().filename())) << entry.path();
  }
  for (const auto& shipped :
       {doc / "copyright", doc / "changelog.gz", doc / "kestrune.yaml", doc / "kestrune-alerts.yml",
        dir.path() / "usr/share/man/man1/kestrune.1.gz", dir.path() / "usr/bin/kestrune",
        dir.path() / "usr/lib/systemd/system/kestrune.service"}) {
    EXPECT_TRUE(fs::exists(shipped)) << shipped;
  }
  // The page decompresses to the source page, byte for byte.
  const auto gunzip = testing::runProcess(
      "/bin/sh",
      {"-c", "gzip -dc \"$0\"", (dir.path() / "usr/share/man/man1/kestrune.1.gz").string()});
  EXPECT_EQ(gunzip.out, readFile(kManPage));
}

TEST(Packaging, ManualPageRendersWithoutWarnings) {
  const auto groff = findProgram("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed";
  const auto run = testing::runProcess(groff, {"-man", "-ww", "-z", "-Tutf8", kManPage.string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

TEST(Packaging, ManualPageConfigurationReferenceAndExampleNameEverySetting) {
  const std::string page = readFile(kManPage);
  const std::string reference =
      readFile(fs::path(KESTRUNE_SOURCE_DIR) / "docs/configuration.md");
  ConfigFileChoice choice;
  choice.explicit_path = (fs::path(KESTRUNE_SOURCE_DIR) / "packaging/kestrune.yaml").string();
  auto example = readConfigFile(choice);
  ASSERT_TRUE(example) << example.error().message;
  Store store;
  store.setFile(*example);
  const auto in_example = store.fileKeys();
  for (const auto& known : knownKeys()) {
    const std::string key(known.name);
    EXPECT_NE(page.find("\n.B " + key + "\n"), std::string::npos) << "manual page lacks " << key;
    const std::string row = "\n| `" + key + (known.map ? ".<name>" : "") + "` |";
    EXPECT_NE(reference.find(row), std::string::npos) << "docs/configuration.md lacks " << key;
    const bool in_it = std::any_of(in_example.begin(), in_example.end(), [&](const auto& k) {
      return k == key || (known.map && k.starts_with(key + "."));
    });
    EXPECT_TRUE(in_it) << "example configuration lacks " << key;
    if (known.secret) {
      EXPECT_NE(page.find(keyFileKey(key)), std::string::npos) << keyFileKey(key);
    }
  }
  for (const auto& key : in_example) {
    EXPECT_TRUE(isKnownKey(key)) << "the example sets an unknown key: " << key;
  }
}

}  // namespace
}  // namespace kestrune
