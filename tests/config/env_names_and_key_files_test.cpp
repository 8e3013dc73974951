// Environment names a service manager accepts, secrets read from files, and where each value came
// from.
#include <gtest/gtest.h>

#include "config/known_keys.hpp"
#include "config/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::ScopedEnv;
using Source = Origin::Source;

// Builds a root table with flat entries: "syslog.server" is stored as one name with its dot, not
// as a table inside a table. Entries keep the given order, and a name given twice is kept twice.
Value table(std::vector<std::pair<std::string, std::string>> entries) {
  Value root = Value::ofTable();
  for (auto& [k, v] : entries) root.table.emplace_back(k, Value::ofText(v));
  return root;
}

TEST(EnvironmentNames, PrefixedNameWithUnderscoresAndTheDottedNameWins) {
  struct Case {
    const char* name;
    // Two ways of giving no value are told apart: std::nullopt stands for a variable that is not
    // there, "" for one that is there but empty.
    std::optional<std::string> dotted, prefixed;
    std::string want;
    // Empty where no variable should supply the value; the expected source further down is derived
    // from that.
    std::string variable;
  };
  const Case cases[] = {
      {"prefixed alone", std::nullopt, "logs.example.net", "logs.example.net",
       "KESTRUNE_SYSLOG_SERVER"},
      {"dotted wins over prefixed", "dotted.example.net", "logs.example.net", "dotted.example.net",
       "SYSLOG.SERVER"},
      {"empty dotted is ignored", "", "logs.example.net", "logs.example.net",
       "KESTRUNE_SYSLOG_SERVER"},
      {"empty prefixed is ignored: the file holds", std::nullopt, "", "file.example.net", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards stay in scope until the end of the iteration, past the last read, so the result
    // does not hang on whether the store looks at the environment when it is enabled or at each
    // lookup.
    ScopedEnv dotted("SYSLOG.SERVER", c.dotted);
    ScopedEnv prefixed("KESTRUNE_SYSLOG_SERVER", c.prefixed);
    Store store;
    store.setFile(table({{"syslog.server", "file.example.net"}}));
    store.enableEnvironment();
    EXPECT_EQ(store.getString("syslog.server"), c.want);
    const Origin origin = store.origin("syslog.server");
    EXPECT_EQ(origin.source, c.variable.empty() ? Source::File : Source::Environment);
    EXPECT_EQ(origin.variable, c.variable);
  }
  // The dot turns into an underscore and an existing underscore stays, so api.key_file gives
  // KESTRUNE_API_KEY_FILE, the variable the key file cases below set.
  EXPECT_EQ(prefixedEnvironmentName("output_format"), "KESTRUNE_OUTPUT_FORMAT");
  EXPECT_EQ(prefixedEnvironmentName("api.key_file"), "KESTRUNE_API_KEY_FILE");
}

TEST(KeyFiles, ContentWithoutTrailingLineEndsStandsInForTheKeyWithinItsSource) {
  testing::TempDir dir;
  // The contents differ so that the result shows which file was read. One ends in LF, the other in
  // CRLF, and neither ending may be left in the secret.
  const auto env_file = dir.write("env-key", "from-env-file\n");
  const auto conf_file = dir.write("conf-key", "from-conf-file\r\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> file;
    std::optional<std::string> env_key, env_key_file;
    std::string want;
    Source source;
  };
  // The source is settled first, and key against key file only within it. That is why an
  // environment that names just a key file still beats an inline key in the configuration file.
  const Case cases[] = {
      {"file names a key file",
       {{"api.key_file", conf_file}},
       {},
       {},
       "from-conf-file",
       Source::File},
      {"the key beside its key file wins",
       {{"api.key", "inline"}, {"api.key_file", conf_file}},
       {},
       {},
       "inline",
       Source::File},
      {"an empty key beside its key file gives way",
       {{"api.key", ""}, {"api.key_file", conf_file}},
       {},
       {},
       "from-conf-file",
       Source::File},
      {"a key file from the environment beats the file's key",
       {{"api.key", "inline"}},
       {},
       env_file.string(),
       "from-env-file",
       Source::Environment},
      {"the environment's key beats its key file",
       {},
       "env-key",
       env_file.string(),
       "env-key",
       Source::Environment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv key("KESTRUNE_API_KEY", c.env_key);
    ScopedEnv key_file("KESTRUNE_API_KEY_FILE", c.env_key_file);
    Store store;
    store.setFile(table(c.file));
    store.enableEnvironment();
    // A path may come from the file or from the environment, so both are set up before the key
    // files are loaded.
    ASSERT_TRUE(store.loadKeyFiles());
    EXPECT_EQ(store.getString("api.key"), c.want);
    EXPECT_EQ(store.origin("api.key").source, c.source);
  }
}

TEST(KeyFiles, OnlySecretsTakeKeyFiles) {
  testing::TempDir dir;
  const auto path = dir.write("server", "logs.example.net\n");
  Store store;
  // Both entries point at the same readable file, so a difference in the results can only come
  // from the key names.
  store.setFile(table({{"syslog.server_file", path}, {"splunk.token_file", path}}));
  EXPECT_EQ(store.getString("syslog.server"), "");
  // The content is there without a call to loadKeyFiles() before this read.
  EXPECT_EQ(store.getString("splunk.token"), "logs.example.net");
  const Origin origin = store.origin("splunk.token");
  EXPECT_EQ(origin.key_file, path.string());
}

TEST(KeyFiles, AnUnreadableKeyFileIsAnErrorNamingKeyAndPath) {
  testing::TempDir dir;
  const auto missing = (dir.path() / "nope").string();
  // 70 * 1024 is 71680 bytes, past the limit of 64 KiB, which is 65536.
  const auto too_big = dir.write("big", std::string(70 * 1024, 'k'));
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {missing, "Cannot read slack.webhook_file " + missing + ": no such file or directory"},
      {dir.path().string(),
       "Cannot read slack.webhook_file " + dir.path().string() + ": is a directory"},
      {too_big.string(),
       "Cannot read slack.webhook_file " + too_big.string() + ": larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    Store store;
    store.setFile(table({{"slack.webhook_file", c.path}}));
    auto loaded = store.loadKeyFiles();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.want);
  }
}

TEST(KnownKeys, NearestKeyForMisspellings) {
  // The near misses are a dropped letter, two swapped letters and a left-out dot. "port" gets no
  // suggestion although syslog.port ends in it.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"slep", "sleep"},
      {"syslog.sever", "syslog.server"},
      {"splunk.tokne", "splunk.token"},
      {"api.key_fiel", "api.key_file"},
      {"apikey", "api.key"},
      {"port", std::nullopt},
      {"colour", std::nullopt},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(nearestKnownKey(key), want) << key;
  EXPECT_TRUE(isKnownKey("splunk.token_file"));
  EXPECT_FALSE(isKnownKey("syslog.server_file"));
  EXPECT_TRUE(isKnownKey("kafka.password_file"));
  // A map's entries are whatever names its table holds.
  EXPECT_TRUE(isKnownKey("kafka.properties.linger.ms"));
  // An entry of the map needs the dot after "kafka.properties" and at least one character behind
  // it.
  EXPECT_FALSE(isKnownKey("kafka.propertiesx"));
  EXPECT_FALSE(isKnownKey("kafka.properties."));
}

}  // namespace
}  // namespace kestrune
