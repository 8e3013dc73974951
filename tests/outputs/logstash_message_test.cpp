/*
 * Compares the JSON lines built from log records with exact expected text. Most cases go through a
 * helper that uses a new builder for each record, which checks member order, escaping and name
 * clashes in isolation. The last test keeps one builder across records, because an order
 * remembered from one record could then spoil the next.
 */
#include "outputs/logstash_message.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// 2021-08-20T08:15:30Z shown at +02:00.
constexpr TimeValue kTime{1629447330, 250'000'000, ZoneKind::Fixed, 120};

// Each record carries kTime, so the expected timestamp is fixed: 08:15:30 UTC plus 120 minutes is
// written as 10:15:30+02:00, and the 250 ms do not appear.
Record record(Fields fields, std::string message = "Rogue AP <detected>",
              Level level = Level::Info) {
  return Record{level, std::move(message), std::move(fields), kTime, {}, {}};
}

std::string line(const Record& r, std::string_view name = "zazovaridivav") {
  LogstashMessage builder;
  std::string out;
  builder.build(r, name, out);
  return out;
}

TEST(LogstashMessage, WritesFieldsAndFixedMembersInByteOrder) {
  const Record r = record({{"severity", std::int64_t{-5}},
                           {"ssid", std::string("Caf\xc3\xa9 \"Wi-Fi\"")},
                           {"on_network", true},
                           {"Zone", std::string()},
                           {"err", Error{"boom: x"}},
                           {"client_mac", std::string("\xff")}});
  EXPECT_EQ(line(r), R"({"@timestamp":"2021-08-20T10:15:30+02:00","@version":"1","Zone":"",)"
                     R"("client_mac":"\ufffd","err":"boom: x","level":"info",)"
                     R"("message":"Rogue AP \u003cdetected\u003e","on_network":true,"severity":-5,)"
                     R"("ssid":"Café \"Wi-Fi\"","type":"zazovaridivav"})"
                     "\n");
}

TEST(LogstashMessage, MovesFieldsThatFixedMembersWouldHide) {
  struct Case {
    const char* what;
    Fields fields;
    std::string_view name;
    std::string expected;
  };
  const Case cases[] = {
      {"own level, message and type move under fields.",
       {{"level", std::string("high")}, {"message", std::string("m")}, {"type", std::int64_t{3}}},
       "app",
       R"({"@timestamp":"2021-08-20T10:15:30+02:00","@version":"1","fields.level":"high",)"
       R"("fields.message":"m","fields.type":3,"level":"error","message":"","type":"app"})"},
      {"no name: no type member, and an own type stays type",
       {{"type", std::string("own")}},
       "",
       R"({"@timestamp":"2021-08-20T10:15:30+02:00","@version":"1","level":"error",)"
       R"("message":"","type":"own"})"},
      {"fixed @version and @timestamp win over fields of those names",
       {{"@version", std::string("9")}, {"@timestamp", std::int64_t{0}}},
       "",
       R"({"@timestamp":"2021-08-20T10:15:30+02:00","@version":"1","level":"error",)"
       R"("message":""})"},
      {"a moved field wins over one already named fields.level; others stay",
       {{"fields.level", std::string("old")},
        {"level", std::string("new")},
        {"fields.message", std::string("kept")}},
       "",
       R"({"@timestamp":"2021-08-20T10:15:30+02:00","@version":"1","fields.level":"new",)"
       R"("fields.message":"kept","level":"error","message":""})"},
  };
  for (const Case& c : cases) {
    // The builder ends each line with a newline, which the expected texts leave out.
    EXPECT_EQ(line(record(c.fields, "", Level::Error), c.name), c.expected + "\n") << c.what;
  }
}

// The builder keeps the sorted order of the last few key sequences; a record with other keys, or
// the same keys in another order, must not inherit one, whether the order is kept or evicted.
TEST(LogstashMessage, ReusedBuilderSortsEachKeySequence) {
  LogstashMessage builder;
  std::string out;
  const Fields ba{{"b", std::int64_t{1}}, {"a", std::int64_t{2}}};
  // Same keys and same output as `ba`, but in other positions. Sorting `ba` takes position 1, then
  // 0; that order applied here would put `b` before `a`.
  const Fields ab{{"a", std::int64_t{2}}, {"b", std::int64_t{1}}};
  const Fields ca{{"c", std::int64_t{3}}, {"a", std::int64_t{2}}};
  const Fields a{{"a", std::int64_t{2}}};
  const Fields d{{"d", std::int64_t{4}}};
  const struct {
    const Fields& fields;
    // Runs up to the fixed `level` member, so an extra or misplaced field before it breaks the
    // match.
    std::string_view expected;
  } cases[] = {
      {ba, R"("a":2,"b":1,"level")"}, {ab, R"("a":2,"b":1,"level")"},
      {ca, R"("a":2,"c":3,"level")"}, {ba, R"("a":2,"b":1,"level")"},
      {a, R"("a":2,"level")"},        {d, R"("d":4,"level")"},
      {ba, R"("a":2,"b":1,"level")"}, {ca, R"("a":2,"c":3,"level")"},
  };
  // `ba` returns at index 3 after two other sequences, and at index 6 after five different ones
  // have been seen.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    builder.build(record(cases[i].fields), "", out);
    EXPECT_NE(out.find(cases[i].expected), std::string::npos) << i << ": " << out;
  }
}

}  // namespace
}  // namespace kestrune
