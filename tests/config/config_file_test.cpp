#include "config/config_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::TempDir;
using Dirs = std::vector<std::string>;

TEST(ConfigSearchDirs, HomeThenWorkingDirectoryAbsoluteCleanedAndUnique) {
  struct Case {
    const char* home;
    Dirs expected;
  };
  const Case cases[] = {
      {"/home/op", {"/home/op", "/srv/k"}},
      {"/home//op/", {"/home/op", "/srv/k"}},
      {nullptr, {"/srv/k"}},
      {"", {"/srv/k"}},
      {"/srv/k/./", {"/srv/k"}},
      {"sub/../op", {"/srv/k/op", "/srv/k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    EXPECT_EQ(configSearchDirs(c.home, "/srv/k"), c.expected);
  }
}

TEST(ConfigExtension, TextAfterTheLastDotOfTheFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"./settings.conf", "conf"}, {"./settings", ""}, {"dir.d/kestrune", ""},
      {"a.tar.yml", "yml"},        {"trailing.", ""},  {"/x/.env", "env"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(configExtension(path), ext) << path;
}

TEST(LocateConfigFile, ExtensionOrderWithinADirectoryAndHomeBeforeWorkingDirectory) {
  TempDir home, wd;
  ConfigFileChoice choice;
  choice.dirs = {home.path().string(), wd.path().string()};

  wd.write("kestrune.yaml", "a: 1\n");
  wd.write("kestrune.json", "{}");
  EXPECT_EQ(*locateConfigFile(choice), (wd.path() / "kestrune.json").string());

  std::filesystem::create_directory(home.path() / "kestrune.json");  // a directory is no file
  home.write("kestrune.ini", "");
  EXPECT_EQ(*locateConfigFile(choice), (home.path() / "kestrune.ini").string());
}

TEST(LocateConfigFile, NotFoundNamesTheBaseNameAndTheBracketedDirectories) {
  ConfigFileChoice choice;
  choice.dirs = {"/nonexistent/home op", "/nonexistent/wd"};
  EXPECT_EQ(locateConfigFile(choice).error().message,
            R"(Config File "kestrune" Not Found in "[/nonexistent/home op /nonexistent/wd]")");
}

TEST(ReadConfigFile, ExplicitPathFailures) {
  TempDir dir;
  ConfigFileChoice choice;
  choice.explicit_path = dir.write("settings.conf", "a = 1").string();
  EXPECT_EQ(readConfigFile(choice).error().message, R"(Unsupported Config Type "conf")");
  choice.explicit_path = dir.write("settings", "a = 1").string();
  EXPECT_EQ(readConfigFile(choice).error().message, R"(Unsupported Config Type "")");
  choice.explicit_path = (dir.path() / "missing.yml").string();
  EXPECT_EQ(readConfigFile(choice).error().message,
            "open " + choice.explicit_path + ": no such file or directory");
  std::filesystem::create_directory(dir.path() / "adir.json");
  choice.explicit_path = (dir.path() / "adir.json").string();
  EXPECT_EQ(readConfigFile(choice).error().message,
            choice.explicit_path + " is a directory, not a regular file");

  choice.explicit_path = dir.write("settings.yml", "verbose: true\n").string();
  auto read = readConfigFile(choice);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->table.at(0).second.origin, ValueOrigin::Yaml);
}

TEST(ReadConfigFile, ParseErrorsAreWrappedForEveryFormat) {
  const std::pair<const char*, const char*> cases[] = {
      {"json", "{"},           {"toml", "a ="},      {"yaml", "a: [1"}, {"yml", "a: {"},
      {"properties", "a=\\u"}, {"props", "\\uZZZZ"}, {"prop", "k\\u1"}, {"hcl", "a = ]"},
      {"dotenv", "nothing"},   {"env", "=x"},        {"ini", "[open"},
  };
  TempDir dir;
  for (const auto& [ext, bad] : cases) {
    ConfigFileChoice choice;
    choice.dirs = {dir.path().string()};
    const auto file = dir.write(std::string("kestrune.") + ext, bad);
    auto read = readConfigFile(choice);
    ASSERT_FALSE(read) << ext;
    EXPECT_TRUE(read.error().message.starts_with("While parsing config: ")) << read.error().message;
    EXPECT_GT(read.error().message.size(), std::string_view("While parsing config: ").size());
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace kestrune
