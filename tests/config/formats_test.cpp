/*
 * Parses configuration text in JSON, TOML, YAML, properties, HCL, dotenv and INI and checks what a
 * Store then reads from it. Text goes through parseConfig or a format's own parser, which gives
 * either a root value or an error with a message. The value is handed to Store::setFile and read
 * back through the typed getters, so parsing and conversion are checked together. Some input comes
 * from fixture files in a data folder, the rest is written inline. The later tests turn to refused
 * input: where the error points, what it must not reveal, and how nesting and size are bounded.
 */
#include "config/formats/formats.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config_file.hpp"
#include "config/store.hpp"

namespace kestrune {
namespace {

// Returns the whole file as it is on disk; binary mode keeps line ends from being translated
// before a parser sees them. Without KESTRUNE_TEST_DATA the folder is relative, so the tests must
// then run from the folder that holds tests/. A file that cannot be opened gives "".
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("KESTRUNE_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/config/data") + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Store storeFrom(const std::string& file) {
  const auto format = formatForExtension(configExtension(file));
  EXPECT_TRUE(format) << file;
  auto parsed = parseConfig(*format, fixture(file));
  // The streamed message is evaluated only when the expectation fails, so error() is not touched
  // after a successful parse.
  EXPECT_TRUE(parsed) << file << ": " << parsed.error().message;
  Store store;
  // ASSERT macros need a function that returns void, so a failed parse is recorded above and the
  // store comes back without file values; the caller's reads then fail too.
  if (parsed) store.setFile(*parsed);
  return store;
}

// Every fixture but the INI one sets the same keys, nested or written whole with their dot.
TEST(ConfigFormats, EachFormatFillsTheSameKeys) {
  struct Case {
    const char* file;
    std::int64_t ratio_as_integer;  // 2.5 as a number cuts to 2; as text it reads as no integer
    bool one_as_boolean;  // a whole number is true only from YAML or HCL; the text "1" is true
  };
  // Properties and dotenv stand apart with 0 and true because their values arrive as text: "2.5"
  // is no integer and "1" is a true word.
  const Case cases[] = {{"kestrune.json", 2, false}, {"kestrune.toml", 2, false},
                        {"kestrune.yaml", 2, true},  {"kestrune.properties", 0, true},
                        {"kestrune.hcl", 2, true},   {"kestrune.env", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Store store = storeFrom(c.file);
    EXPECT_EQ(store.getInt("sleep"), 45);
    EXPECT_EQ(store.getString("syslog.server"), "nested.example");
    // In the text formats the port is the text "5140", so getInt must also accept whole numbers
    // written as text.
    EXPECT_EQ(store.getInt("syslog.port"), 5140);
    EXPECT_EQ(store.getString("graylog.server"), "whole.example");
    EXPECT_EQ(store.getStringList("exclude_sources"),
              (std::vector<std::string>{"wifi", "bluetooth"}));
    EXPECT_TRUE(store.getBool("verbose"));
    EXPECT_EQ(store.getString("ratio"), "2.5");
    EXPECT_EQ(store.getInt("ratio"), c.ratio_as_integer);
    EXPECT_EQ(store.getBool("one"), c.one_as_boolean);
  }
}

TEST(ConfigFormats, IniSectionsNameTheKeyAndKeysBeforeAnySectionAreDefault) {
  const Store store = storeFrom("kestrune.ini");
  EXPECT_EQ(store.getString("syslog.server"), "nested.example");
  EXPECT_EQ(store.getInt("syslog.port"), 5140);
  EXPECT_EQ(store.getString("graylog.server"), "whole.example");
  EXPECT_EQ(store.getString("default.sleep"), "45");
  EXPECT_FALSE(store.get("sleep"));  // an undotted key cannot be set from INI
}

TEST(ConfigFormats, ValuesKeepTheirKind) {
  auto yaml = parseYamlConfig(
      "a: 012\nb: 1_000\nc: '5'\nd: ~\ne: .inf\nf: 1e3\ng: 0b11\nh: -0x10\ni: yes\nj: !!str 7\n"
      "k: 18446744073709551616\n");
  ASSERT_TRUE(yaml) << yaml.error().message;
  Store store;
  store.setFile(*yaml);
  EXPECT_EQ(store.get("a")->kind, Value::Kind::Integer);
  // A leading zero means octal: 012 is 1 * 8 + 2 = 10.
  EXPECT_EQ(store.getInt("a"), 10);
  EXPECT_EQ(store.getInt("b"), 1000);
  EXPECT_EQ(store.get("c")->kind, Value::Kind::Text);
  EXPECT_FALSE(store.get("d"));  // no value: no source holds the key
  EXPECT_EQ(store.getString("e"), "+Inf");
  EXPECT_EQ(store.get("f")->kind, Value::Kind::Float);
  EXPECT_EQ(store.getInt("g"), 3);
  EXPECT_EQ(store.getInt("h"), -16);
  // "yes" keeps its spelling when read as text instead of turning into "true".
  EXPECT_EQ(store.getString("i"), "yes");
  EXPECT_EQ(store.get("j")->kind, Value::Kind::Text);
  // This is 2^64, one more than an unsigned 64-bit integer can hold, so the digits have to survive
  // without going through one.
  EXPECT_EQ(store.getString("k"), "18446744073709551616");

  auto json = parseJsonConfig(R"({"a": 1.0, "b": -0, "c": null, "d": [{"x": 1}], "e": "\u00e9"})");
  ASSERT_TRUE(json);
  // The same store is filled again, and "a" changes from the YAML integer to the JSON float, so
  // the new document takes the place of the old one.
  store.setFile(*json);
  EXPECT_EQ(store.get("a")->kind, Value::Kind::Float);
  // With neither a point nor an exponent, -0 is an integer, while 1.0 is a float although its
  // value is whole.
  EXPECT_EQ(store.get("b")->kind, Value::Kind::Integer);
  // The raw string passes the escape to the parser undecoded; the literal on this line is decoded
  // by the compiler, so the two meet only if the parser decodes it as well.
  EXPECT_EQ(store.getString("e"), "\u00e9");
  // An object inside a list has no text of its own. It shows as an empty item instead of being
  // dropped, so the list keeps its length of one.
  EXPECT_EQ(store.getStringList("d"), (std::vector<std::string>{""}));

  auto hcl = parseHclConfig(
      "a = 0x10\nb = -1.5e1\nsyslog \"tls\" { port = 6514 }\nc = <<EOF\nline one\nline two\nEOF\n"
      "d = <<-X\n    indented\n      more\n    X\ne = \"tab\\there ${var.x}\"\n");
  ASSERT_TRUE(hcl) << hcl.error().message;
  store.setFile(*hcl);
  EXPECT_EQ(store.getInt("a"), 16);
  // -1.5e1 is -15 and reads without a point, yet the next check shows that its kind stays Float.
  EXPECT_EQ(store.getString("b"), "-15");
  EXPECT_EQ(store.get("b")->kind, Value::Kind::Float);
  // The label of a block becomes a part of the key, between the block's name and the attribute.
  EXPECT_EQ(store.getInt("syslog.tls.port"), 6514);
  EXPECT_EQ(store.getString("c"), "line one\nline two\n");
  // The "<<-" form strips the smallest indentation from the lines: with 4 and 6 spaces, 4 come off
  // both and the second line keeps 2. The last line end stays, as in the plain form above.
  EXPECT_EQ(store.getString("d"), "indented\n  more\n");
  // The escape \t is decoded, but ${var.x} stays as written: nothing is interpolated.
  EXPECT_EQ(store.getString("e"), "tab\there ${var.x}");

  // The escaped space and the escaped "=" belong to the key, which ends before the first unescaped
  // separator. The backslash at the line end joins the next line on, so "y" and "z" become "yz".
  auto props = parsePropertiesConfig("a\\ b\\=c = x\\u00e9\\ty\\\nz\nempty\n");
  ASSERT_TRUE(props);
  store.setFile(*props);
  EXPECT_EQ(store.getString("a b=c"), "x\u00e9\tyz");
  // A name alone on its line counts as a key that is present, unlike the YAML null above.
  EXPECT_TRUE(store.get("empty"));

  // The byte order mark is a literal of its own because "A" is a hex digit: joined to \xBF it
  // would be read as part of that escape.
  auto env = parseDotenvConfig(
      "\xEF\xBB\xBF"
      "A=\"x\\ny\" # c\r\nB='$HOME \\n'\nC=a#b\n");
  ASSERT_TRUE(env);
  store.setFile(*env);
  // Double quotes decode \n, and the comment and the CR after the closing quote are dropped.
  // Single quotes, checked next, keep $HOME and the backslash. The names are written in upper case
  // and found in lower case.
  EXPECT_EQ(store.getString("a"), "x\ny");
  EXPECT_EQ(store.getString("b"), "$HOME \\n");
  EXPECT_EQ(store.getString("c"), "a#b");  // no space before '#': part of the value
}

TEST(ConfigFormats, ParseErrorsComeBackAsErrors) {
  struct Case {
    ConfigFormat format;
    const char* bytes;
  };
  // Not every input here is malformed. The JSON and YAML lists are valid documents, refused
  // because the root has to be a table, and the YAML mapping with a list as its key is refused
  // because a key has to be text.
  const Case cases[] = {
      {ConfigFormat::Json, R"({"a": })"},
      {ConfigFormat::Json, "[1, 2]"},
      {ConfigFormat::Json, ""},
      {ConfigFormat::Toml, "a = = 1"},
      {ConfigFormat::Toml, "[a]\nx = 1\n[a]\n"},
      {ConfigFormat::Yaml, "a: [1, 2"},
      {ConfigFormat::Yaml, "- a\n- b\n"},
      {ConfigFormat::Yaml, "? [a]\n: b\n"},
      {ConfigFormat::Properties, "a = \\u12"},
      {ConfigFormat::Hcl, "a = \"unterminated"},
      {ConfigFormat::Hcl, "a = bare"},
      {ConfigFormat::Hcl, "a { b = 1"},
      {ConfigFormat::Hcl, "a = [1 2]"},
      {ConfigFormat::Hcl, "/* open"},
      {ConfigFormat::Dotenv, "just words"},
      {ConfigFormat::Dotenv, "A=\"open"},
      {ConfigFormat::Ini, "[syslog\nserver = x"},
      {ConfigFormat::Ini, "[syslog]\nserver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto parsed = parseConfig(c.format, c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().message.empty());
  }
  // YAML errors are named as YAML's, not the library's, and a tab that indents is named as the
  // cause.
  const auto tabbed = parseYamlConfig("syslog:\n\tserver: logs\n");
  ASSERT_FALSE(tabbed);
  EXPECT_TRUE(tabbed.error().message.starts_with("YAML error at line 2, column "))
      << tabbed.error().message;
  EXPECT_NE(
      tabbed.error().message.find("(line 2 is indented with a tab; YAML indents with spaces)"),
      std::string::npos)
      << tabbed.error().message;
  const auto unclosed = parseYamlConfig("a: [1, 2");
  ASSERT_FALSE(unclosed);
  EXPECT_TRUE(unclosed.error().message.starts_with("YAML error at line 1, column "))
      << unclosed.error().message;
  // The hint about tabs may appear only when a tab is the cause; this input has none.
  EXPECT_EQ(unclosed.error().message.find("tab"), std::string::npos) << unclosed.error().message;
  EXPECT_EQ(unclosed.error().message.find("yaml-cpp"), std::string::npos);
  // Line numbers point at the fault.
  EXPECT_EQ(parseHclConfig("a = 1\nb = bare\n").error().message,
            "line 2, column 5: expected a value");
  EXPECT_EQ(parseIniConfig("[a]\nx = 1\ny\n").error().message, "line 3: expected key = value");
}

// What a key reads as text, by file contents. A key with no value is a key no source holds: the
// default applies. Numbers keep their digits.
TEST(ConfigFormats, FileContentsReadAsTheseValues) {
  struct Case {
    ConfigFormat format;
    const char* bytes;
    const char* key;
    const char* want;
  };
  // 1e23 has to read as a 1 with 23 zeros, though the nearest double is 99999999999999991611392.
  // Digits are kept, spelling is not: 2.50 loses its last zero, -0.0 its sign, and 1_000 its
  // underscore. The last rows hold quotes that are closed, escaped or mere apostrophes, which must
  // not be taken for an open quote.
  const Case cases[] = {
      {ConfigFormat::Yaml, "sleep:\n", "sleep", "30"},
      {ConfigFormat::Yaml, "sleep: ~\n", "sleep", "30"},
      {ConfigFormat::Yaml, "sleep: null\nverbose: true\n", "sleep", "30"},
      {ConfigFormat::Json, R"({"sleep": null})", "sleep", "30"},
      {ConfigFormat::Yaml, "statefile:\n", "statefile", "kestrune.state"},
      {ConfigFormat::Json, R"({"statefile": null})", "statefile", "kestrune.state"},
      {ConfigFormat::Yaml, "syslog:\n  port:\n", "syslog.port", "514"},
      {ConfigFormat::Json, R"({"syslog": {"port": null}})", "syslog.port", "514"},
      {ConfigFormat::Yaml, "sleep: ''\n", "sleep", ""},  // an empty text is a value
      {ConfigFormat::Yaml, "n: 1e23\n", "n", "100000000000000000000000"},
      {ConfigFormat::Json, R"({"n": 1e23})", "n", "100000000000000000000000"},
      {ConfigFormat::Toml, "n = 1e23\n", "n", "100000000000000000000000"},
      {ConfigFormat::Hcl, "n = 1e23\n", "n", "100000000000000000000000"},
      {ConfigFormat::Yaml, "n: 12345678901234567890\n", "n", "12345678901234567890"},
      {ConfigFormat::Json, R"({"n": 12345678901234567890})", "n", "12345678901234567890"},
      {ConfigFormat::Hcl, "n = 12345678901234567890\n", "n", "12345678901234567890"},
      {ConfigFormat::Yaml, "n: -123456789012345678901234567890\n", "n",
       "-123456789012345678901234567890"},
      {ConfigFormat::Yaml, "n: +1_000_000_000_000_000_000_000\n", "n", "1000000000000000000000"},
      {ConfigFormat::Yaml, "n: 2.50\n", "n", "2.5"},
      {ConfigFormat::Yaml, "n: 0.5e-3\n", "n", "0.0005"},
      {ConfigFormat::Json, R"({"n": -1.5e2})", "n", "-150"},
      {ConfigFormat::Json, R"({"n": 0.1})", "n", "0.1"},
      {ConfigFormat::Json, R"({"n": -0.0})", "n", "0"},
      {ConfigFormat::Toml, "n = 1.0\n", "n", "1"},
      {ConfigFormat::Yaml, "key: \"multi\n  line\"\nsleep: 45\n", "sleep", "45"},
      {ConfigFormat::Yaml, "key: \"a \\\" b\"\nsleep: 45\n", "key", "a \" b"},
      {ConfigFormat::Yaml, "key: 'it''s'\nsleep: 45\n", "key", "it's"},
      {ConfigFormat::Yaml, "name: it's\nsleep: 45\n", "sleep", "45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto parsed = parseConfig(c.format, c.bytes);
    ASSERT_TRUE(parsed) << parsed.error().message;
    Store store;
    // Defaults exist for these three keys only, so what is read for "n" or "key" can come from
    // nowhere but the file.
    store.setDefault("sleep", Value::ofInteger(30));
    store.setDefault("statefile", Value::ofText("kestrune.state"));
    store.setDefault("syslog.port", Value::ofInteger(514));
    store.setFile(*parsed);
    EXPECT_EQ(store.getString(c.key), c.want);
  }
}

// A quoted value left open is a parse error naming the line, never a value that swallows the
// keys after it; the value, perhaps a secret, is not shown.
TEST(ConfigFormats, UnterminatedYamlQuoteIsAParseError) {
  // An escaped quote, \" or '' at the end of the line, does not close the value. The last two
  // inputs open the quote in a key and inside a list.
  const char* inputs[] = {
      "api:\n  key: \"s3cret\nsleep: 45\nstatefile: x\n",
      "api:\n  key: 's3cret\nsleep: 45\n",
      "api:\n  key: \"s3cret\\\"\nsleep: 45\n",
      "api:\n  key: 's3cret''\nsleep: 45\n",
      "a: 1\n\"s3cret: 1\n",
      "list: [\"s3cret\n",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    auto parsed = parseYamlConfig(input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message.find("s3cret"), std::string::npos) << parsed.error().message;
  }
  // The line reported is the one where the quote opens, not the end of the file where the parser
  // gives up.
  EXPECT_EQ(parseYamlConfig("a: 1\nkey: \"s3cret\nb: 2\n").error().message,
            "line 2: quoted value not closed before the end of the file");
}

// Hostile input: deep nesting, alias blow-up, stray bytes. An error or a value, never a crash.
TEST(ConfigFormats, HostileInputNeverCrashes) {
  const std::string deep_list = "a = " + std::string(100000, '[');
  const std::string deep_object = std::string(100000, '{');
  // Ten x's in "a", then ten levels from b to k that each name the level before six times. Written
  // out in full, "k" would hold 6^10 * 10 = 604661760 items, from a text of a few hundred bytes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  }
  const std::string deep_yaml = "a: " + std::string(100000, '[');
  // The length is given because a plain pointer would end the string at its leading zero byte. The
  // 8 counts seven written bytes and the literal's closing zero.
  const std::string binary("\x00\xff\xfe[=\"\\", 8);
  const std::string inputs[] = {deep_list, deep_object, bomb, deep_yaml, binary};
  const ConfigFormat formats[] = {
      ConfigFormat::Json, ConfigFormat::Toml,   ConfigFormat::Yaml, ConfigFormat::Properties,
      ConfigFormat::Hcl,  ConfigFormat::Dotenv, ConfigFormat::Ini};
  for (const auto& input : inputs) {
    for (auto format : formats) {
      auto parsed = parseConfig(format, input);
      // Either outcome is fine for a pair of input and format; a success must still give a table
      // as its root.
      if (parsed) {
        EXPECT_EQ(parsed->kind, Value::Kind::Table);
      }
    }
  }
  // The loop above lets a parser accept these two, so their refusal is demanded here.
  EXPECT_FALSE(parseYamlConfig(bomb));
  EXPECT_FALSE(parseHclConfig(deep_list));
  // Too deep a JSON document says so, where it went too deep.
  const auto deep_json = parseConfig(ConfigFormat::Json, "{\"a\":" + std::string(100000, '['));
  ASSERT_FALSE(deep_json);
  // The object is level 1, so the 1024th bracket opens level 1025. Five bytes come before the
  // brackets, which puts that one at offset 5 + 1023 = 1028, counted from zero.
  EXPECT_EQ(deep_json.error().message, "nesting deeper than 1024 at byte 1028");
}

}  // namespace
}  // namespace kestrune
