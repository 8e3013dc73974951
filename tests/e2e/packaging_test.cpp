// The files an installation ships: the systemd unit passes systemd's own check, the manual page
// renders cleanly, and the manual page and the example configuration cover every setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

TEST(Packaging, UnitPassesSystemdAnalyzeVerify) {
  const auto analyze = findProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string unit = readFile(fs::path(KESTRUNE_BUILD_DIR) / "kestrune.service");
  ASSERT_FALSE(unit.empty()) << "the build configures the unit";
  // The installed binary's path need not exist here: point ExecStart at the built one.
  const std::string exec = "ExecStart=";
  const auto at = unit.find("\n" + exec);
  ASSERT_NE(at, std::string::npos);
  const auto binary_start = at + 1 + exec.size();
  unit.replace(binary_start, unit.find(' ', binary_start) - binary_start, KESTRUNE_BIN);
  testing::TempDir dir;
  const auto path = dir.write("kestrune.service", unit);
  // Documentation=man:kestrune(1) is looked up too: offer the page on MANPATH.
  fs::create_directories(dir.path() / "man/man1");
  fs::copy_file(kManPage, dir.path() / "man/man1/kestrune.1");

  const auto run = testing::runProcess(analyze, {"verify", path.string()},
                                       {.env = {{"MANPATH", (dir.path() / "man").string()}}},
                                       std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("kestrune.service"), std::string::npos) << run.err;
}

TEST(Packaging, ManualPageRendersWithoutWarnings) {
  const auto groff = findProgram("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed";
  const auto run = testing::runProcess(groff, {"-man", "-ww", "-z", "-Tutf8", kManPage.string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

TEST(Packaging, ManualPageAndExampleConfigurationNameEverySetting) {
  const std::string page = readFile(kManPage);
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
