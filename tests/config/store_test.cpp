/*
 * Pins down how a Store finds the value for a key and how that value is read as text, number,
 * boolean, list or duration. The precedence tests fill several sources with the same key and check
 * which one wins. The conversion tables call the free valueTo functions directly, without a store.
 * Durations take two steps, first parsing into a value with a has_unit mark and then
 * waitFromSetting(), which applies the caller's unit to plain numbers.
 */
#include "config/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "config/duration.hpp"
#include "support/scoped_env.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

using testing::ScopedEnv;

// Builds the root table of a configuration file with one entry. A dotted key stays one name here
// and is not split into nested tables.
Value fileWith(std::string key, Value v) {
  Value root = Value::ofTable();
  root.table.emplace_back(std::move(key), std::move(v));
  return root;
}

TEST(StorePrecedence, FlagThenEnvironmentThenFileThenDefaultThenFlagDefault) {
  struct Case {
    const char* name;
    std::optional<bool> flag_given;  // nullopt: no flag bound
    std::optional<std::string> env;
    std::optional<std::int64_t> file;
    std::optional<std::int64_t> default_value;
    std::optional<std::string> expected;  // nullopt: no source holds the key
  };
  // Down the table the strongest remaining source is emptied or removed, so the next one must show
  // through: 15, 5, 7, 9, then the flag's own 0.
  const Case cases[] = {
      {"flag given beats all", true, "5", 7, 9, "15"},
      {"environment beats file", false, "5", 7, 9, "5"},
      {"empty environment is ignored", false, "", 7, 9, "7"},
      {"file beats default", false, std::nullopt, 7, 9, "7"},
      {"default beats flag default", false, std::nullopt, std::nullopt, 9, "9"},
      {"flag default last", false, std::nullopt, std::nullopt, std::nullopt, "0"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("KT.MINUTES", c.env);
    Store store;
    // A given flag carries 15 and an ungiven one its default of 0, so the result shows in which
    // role the flag took part.
    if (c.flag_given)
      store.bindFlag("kt.minutes", *c.flag_given, Value::ofInteger(*c.flag_given ? 15 : 0));
    if (c.default_value) store.setDefault("kt.minutes", Value::ofInteger(*c.default_value));
    if (c.file) store.setFile(fileWith("KT.Minutes", Value::ofInteger(*c.file)));
    store.enableEnvironment();
    const auto got = store.get("Kt.Minutes");
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(store.getString("kt.minutes"), *c.expected);
      EXPECT_EQ(store.getInt("KT.MINUTES"), std::stoll(*c.expected));
    } else {
      // For a key without a value the typed reads answer an empty or zero value and do not fail,
      // so get() is what tells unset from zero.
      EXPECT_EQ(store.getString("kt.minutes"), "");
      EXPECT_EQ(store.getInt("kt.minutes"), 0);
      EXPECT_FALSE(store.getBool("kt.minutes"));
      EXPECT_TRUE(store.getStringList("kt.minutes").empty());
      EXPECT_EQ(store.getDuration("kt.minutes"), 0ns);
    }
  }
}

TEST(StorePrecedence, EnvironmentOnlyWhenEnabledAndNamedByTheUpperCaseKeyWithDots) {
  ScopedEnv env("KT.SYSLOG.SERVER", "env.example");
  // Environment names are case-sensitive, so this second variable is a decoy that must not be
  // picked up.
  ScopedEnv lower("kt.syslog.server", "lower.example");
  Store store;
  store.setFile(fileWith("kt.syslog.server", Value::ofText("file.example")));
  EXPECT_EQ(store.getString("kt.syslog.server"), "file.example");
  store.enableEnvironment();
  EXPECT_EQ(store.getString("kt.syslog.server"), "env.example");
  // A key no file or default mentions is still read from the environment.
  ScopedEnv list("KT.EXCLUDE_SOURCES", "wifi  bluetooth");
  // The variable was set after enableEnvironment(), so it must be looked up at the time of the
  // read. The double space yields no empty item.
  EXPECT_EQ(store.getStringList("kt.exclude_sources"),
            (std::vector<std::string>{"wifi", "bluetooth"}));
}

TEST(StoreFile, NestedTablesReachDottedKeysAndKeysIgnoreCase) {
  Value syslog = Value::ofTable();
  syslog.table.emplace_back("Server", Value::ofText("nested"));
  Value root = Value::ofTable();
  root.table.emplace_back("SYSLOG", syslog);
  root.table.emplace_back("Graylog.Server", Value::ofText("whole"));
  Store store;
  store.setFile(root);
  EXPECT_EQ(store.getString("syslog.server"), "nested");
  EXPECT_EQ(store.getString("graylog.SERVER"), "whole");
  EXPECT_EQ(store.getString("syslog"), "");  // a table is no value of its own
  store.reset();
  EXPECT_FALSE(store.get("syslog.server"));
}

// Tags a value as coming from a given file format, which decides how valueToBool() treats whole
// numbers.
Value origin(Value v, ValueOrigin o) {
  v.origin = o;
  return v;
}

TEST(TypedReads, ConversionsFollowTheTable) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    Value in;
    std::string text;
    std::int64_t integer;
    bool boolean;
    L list;
  };
  const Case cases[] = {
      {"port as text", Value::ofText("5140"), "5140", 5140, false, {"5140"}},
      {"text that is no number", Value::ofText("abc"), "abc", 0, false, {"abc"}},
      {"hex text", Value::ofText("0x1F"), "0x1F", 31, false, {"0x1F"}},
      {"0o octal text", Value::ofText("0o17"), "0o17", 15, false, {"0o17"}},
      {"leading zero is octal", Value::ofText("017"), "017", 15, false, {"017"}},
      {"bad octal", Value::ofText("08"), "08", 0, false, {"08"}},
      {"binary text", Value::ofText("-0b101"), "-0b101", -5, false, {"-0b101"}},
      {"out of range text",
       Value::ofText("9223372036854775808"),
       "9223372036854775808",
       0,
       false,
       {"9223372036854775808"}},
      {"most negative",
       Value::ofText("-9223372036854775808"),
       "-9223372036854775808",
       INT64_MIN,
       false,
       {"-9223372036854775808"}},
      {"text with spaces", Value::ofText(" 5"), " 5", 0, false, {"5"}},
      {"integer", Value::ofInteger(0x1F), "31", 31, false, {"31"}},
      {"t is true", Value::ofText("t"), "t", 0, true, {"t"}},
      {"True is true", Value::ofText("True"), "True", 0, true, {"True"}},
      {"1 is true", Value::ofText("1"), "1", 1, true, {"1"}},
      {"yes is false", Value::ofText("yes"), "yes", 0, false, {"yes"}},
      {"tRUE is false", Value::ofText("tRUE"), "tRUE", 0, false, {"tRUE"}},
      {"fraction", Value::ofFloat(2.5), "2.5", 2, false, {"2.5"}},
      {"negative fraction", Value::ofFloat(-2.7), "-2.7", -2, false, {"-2.7"}},
      {"large float, no exponent",
       Value::ofFloat(1e21),
       "1000000000000000000000",
       INT64_MAX,
       false,
       {"1000000000000000000000"}},
      {"whole float", Value::ofFloat(3.0), "3", 3, false, {"3"}},
      {"whole number from YAML",
       origin(Value::ofInteger(2), ValueOrigin::Yaml),
       "2",
       2,
       true,
       {"2"}},
      {"whole number from HCL",
       origin(Value::ofInteger(-1), ValueOrigin::Hcl),
       "-1",
       -1,
       true,
       {"-1"}},
      {"zero from YAML", origin(Value::ofInteger(0), ValueOrigin::Yaml), "0", 0, false, {"0"}},
      {"fraction from YAML", origin(Value::ofFloat(1.0), ValueOrigin::Yaml), "1", 1, false, {"1"}},
      {"boolean", Value::ofBoolean(true), "true", 1, true, {"true"}},
      {"list",
       Value::ofList({Value::ofText("a b"), Value::ofInteger(2)}),
       "",
       0,
       false,
       {"a b", "2"}},
      {"runs of white space",
       Value::ofText("\ta  b\n c "),
       "\ta  b\n c ",
       0,
       false,
       {"a", "b", "c"}},
      {"unicode white space",
       Value::ofText("x\u00A0y\u2003z"),
       "x\u00A0y\u2003z",
       0,
       false,
       {"x", "y", "z"}},
      {"null", Value{}, "", 0, false, {}},
      {"table", Value::ofTable(), "", 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valueToString(c.in), c.text);
    // Text is read with its base prefix, so 017 gives 15 and 08 gives 0, as 8 is no octal digit.
    // Text beyond 64 bits gives 0, while the float 1e21 is held at INT64_MAX. Fractions are cut
    // toward zero, so -2.7 gives -2.
    EXPECT_EQ(valueToInt(c.in), c.integer);
    // Text counts as true in exact spellings such as t, True and 1. A whole number counts as true
    // when it is not zero and came from YAML or HCL, so a plain 31 is false, and so is the YAML
    // float 1.0.
    EXPECT_EQ(valueToBool(c.in), c.boolean);
    // Text is split at white space, Unicode spaces included, but the items of a real list stay
    // whole: "a b" as text would give two items, as a list item it gives one.
    EXPECT_EQ(valueToStringList(c.in), c.list);
  }
}

TEST(TypedReads, Durations) {
  struct Case {
    Value in;
    std::chrono::nanoseconds value;
    bool has_unit;
  };
  // Text that does not parse, has an unknown unit or overflows gives zero without a unit. 3000000h
  // is about 1.08e19 ns, above the limit of about 9.22e18. The negative range reaches one
  // nanosecond further, so -9223372036854775808ns fits while the same positive number does not.
  const Case cases[] = {
      {Value::ofText("90s"), 90s, true},
      {Value::ofText("1h30m"), 90min, true},
      {Value::ofText("250ms"), 250ms, true},
      {Value::ofText("1.5h"), 90min, true},
      {Value::ofText("1.1s"), 1100ms, true},  // exact, no binary rounding
      {Value::ofText("3\u00B5s"), 3us, true},
      {Value::ofText("-2m"), -2min, true},
      {Value::ofText("+0"), 0ns, false},
      {Value::ofText("30"), 30ns, false},  // plain numbers count nanoseconds
      {Value::ofText("2.9"), 2ns, false},
      {Value::ofText("abc"), 0ns, false},
      {Value::ofText("5x"), 0ns, false},
      {Value::ofText("5 s"), 0ns, false},
      {Value::ofText("s"), 0ns, false},
      {Value::ofText("1d"), 0ns, false},
      {Value::ofText(""), 0ns, false},
      {Value::ofText("9223372036854775807ns"), std::chrono::nanoseconds(INT64_MAX), true},
      {Value::ofText("9223372036854775808ns"), 0ns, false},
      {Value::ofText("-9223372036854775808ns"), std::chrono::nanoseconds(INT64_MIN), true},
      {Value::ofText("3000000h"), 0ns, false},
      {Value::ofInteger(45), 45ns, false},
      {Value::ofFloat(2.5), 2ns, false},
      {Value::ofBoolean(true), 0ns, false},
      {Value::ofList({Value::ofText("1s")}), 0ns, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(valueToString(c.in));
    const auto d = valueToDuration(c.in);
    EXPECT_EQ(d.value, c.value);
    // Only a value that reads as a duration with units counts as one written with a unit.
    EXPECT_EQ(d.has_unit, c.has_unit);
  }
}

TEST(WaitFromSetting, PlainNumbersCountUnitsAndUnitsNameRealDurations) {
  // Plain text 30 parses as 30 ns without a unit. waitFromSetting() takes that 30 as a count of
  // the unit passed in, here one second, and answers 30 s. Text such as 90s has a unit of its own
  // and ignores the argument.
  EXPECT_EQ(waitFromSetting(parseDurationText("30"), 1s), 30s);
  EXPECT_EQ(waitFromSetting(parseDurationText("15"), 1min), 15min);
  EXPECT_EQ(waitFromSetting(parseDurationText("90s"), 1s), 90s);
  EXPECT_EQ(waitFromSetting(parseDurationText("15m"), 1min), 15min);
  EXPECT_EQ(waitFromSetting(parseDurationText("1h"), 1min), 1h);
  EXPECT_EQ(waitFromSetting(valueToDuration(Value::ofInteger(30)), 1s), 30s);
  EXPECT_EQ(waitFromSetting({}, 1s), 0s);
  // Multiplying by a minute would overflow, so the result is held at the nearest end of the range.
  EXPECT_EQ(waitFromSetting(parseDurationText("9223372036854775807"), 1min),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(waitFromSetting(parseDurationText("-9223372036854775807"), 1min),
            std::chrono::nanoseconds::min());
}

TEST(TypedReads, OptionalListIsAbsentWhenUnsetOrAnEmptyListAndEmptyForBlankText) {
  Store store;
  EXPECT_FALSE(store.getOptionalStringList("include_sources"));
  for (const char* blank : {"", "  ", "\t\xe3\x80\x80"}) {  // U+3000 is white space too
    store.setDefault("include_sources", Value::ofText(blank));
    EXPECT_EQ(store.getOptionalStringList("include_sources"), std::vector<std::string>{}) << blank;
  }
  // An empty list, unlike blank text, counts as not set.
  store.setDefault("include_sources", Value::ofList({}));
  EXPECT_FALSE(store.getOptionalStringList("include_sources"));
  store.setDefault("include_sources",
                   Value::ofList({Value::ofText("wifi"), Value::ofText("cell")}));
  EXPECT_EQ(store.getOptionalStringList("include_sources"),
            (std::vector<std::string>{"wifi", "cell"}));
}

}  // namespace
}  // namespace kestrune
