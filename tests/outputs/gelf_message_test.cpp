/*
 * Checks the JSON text of a GELF message, which is made in two steps: GelfFormatter::render turns
 * a record into a draft, and completeGelf adds the sending time to give the final text. Most tests
 * compare literal JSON, so the order of members, the escapes and the number formats are all fixed
 * here. A formatter and a draft may be used for many records, and several tests reuse them on
 * purpose to show that nothing of an earlier record stays behind.
 */
#include "outputs/gelf_message.hpp"

#include <gtest/gtest.h>

#include <source_location>

namespace kestrune {
namespace {

// The default time has a fraction of 123456789 ns, which appears as .123 in the message.
std::string complete(const GelfDraft& draft, TimeValue sent = {1700000000, 123456789}) {
  std::string out;
  completeGelf(draft, sent, out);
  return out;
}

// The fields are set out of order on purpose. Keys are compared as bytes: Z (0x5a) comes before
// the small letters (from 0x61), and é (from 0xc3) after them. The formatter's own vendor field is
// sorted in among the record's.
TEST(GelfMessage, FixedMembersInOrderThenUnderscoreMembersByKeyBytes) {
  GelfFormatter formatter("sensor-01", Fields{{"vendor", std::string("Quillon")}});
  Record record;
  record.level = Level::Info;
  record.message = "  Rogue AP <lab> & co \n";
  record.fields.set("severity", std::int64_t{-5});
  record.fields.set("ssid", std::string("caf\xc3\xa9"));
  record.fields.set("Zone", std::string("upper case sorts first"));
  record.fields.set("active", true);
  // An error field is written as its message alone; its kind does not appear.
  record.fields.set("error", Error{"dial udp: refused", ErrorKind::Net});
  record.fields.set("\xc3\xa9tage", std::string("non-ASCII sorts last"));
  record.location = std::source_location::current();
  GelfDraft draft;
  formatter.render(record, draft);

  const std::string expected =
      R"({"version":"1.1","host":"sensor-01","short_message":"Rogue AP \u003clab\u003e \u0026 co",)"
      R"("full_message":"","timestamp":1700000000.123,"level":6,"facility":"",)"
      R"("file":"tests/outputs/gelf_message_test.cpp","line":)" +
      std::to_string(record.location.line()) +
      R"(,"_Zone":"upper case sorts first","_active":true,"_error":"dial udp: refused",)"
      R"("_severity":-5,"_ssid":"café","_vendor":"Quillon","_étage":"non-ASCII sorts last"})";
  EXPECT_EQ(complete(draft), expected);
}

// On a shared key the record wins and the member is written once, while the other extra field, a,
// stays.
TEST(GelfMessage, RecordFieldHidesExtraFieldOfTheSameKey) {
  GelfFormatter formatter("h", Fields{{"vendor", std::string("Quillon")}, {"a", std::int64_t{1}}});
  Record record;
  record.fields.set("vendor", std::string("Other"));
  GelfDraft draft;
  formatter.render(record, draft);
  const std::string json = complete(draft, {1700000000, 0});
  EXPECT_NE(json.find(R"("_a":1,"_vendor":"Other"})"), std::string::npos) << json;
  EXPECT_EQ(json.find("Quillon"), std::string::npos) << json;
}

// Graylog drops "_id": the console link also goes as "_event_id", in its place among the keys.
TEST(GelfMessage, ConsoleLinkAlsoGoesAsEventId) {
  GelfFormatter formatter("h", Fields{{"vendor", std::string("Quillon")}});
  Record record;
  record.fields.set("id", std::string("https://console.quillon.cloud/events/view/e42"));
  record.fields.set("detail", std::string("d"));
  record.fields.set("severity", std::int64_t{5});
  GelfDraft draft;
  formatter.render(record, draft);
  EXPECT_NE(complete(draft).find(
                R"(,"_detail":"d","_event_id":"https://console.quillon.cloud/events/view/e42",)"
                R"("_id":"https://console.quillon.cloud/events/view/e42","_severity":5,)"
                R"("_vendor":"Quillon"})"),
            std::string::npos)
      << complete(draft);

  // A record without a link gets none; a record field of that name keeps its own value.
  Record plain;
  // The draft still holds the linked record before this, so a leftover _event_id would show.
  plain.message = "no link";
  formatter.render(plain, draft);
  EXPECT_EQ(complete(draft).find("_event_id"), std::string::npos) << complete(draft);
  record.fields.set("event_id", std::string("own"));
  formatter.render(record, draft);
  // The two members stand side by side, so the copy of the link was not added next to the record's
  // own value.
  EXPECT_NE(complete(draft).find(R"("_event_id":"own","_id":)"), std::string::npos)
      << complete(draft);
}

// One formatter keeps the member order of the last keys it saw: records whose keys differ, in
// number, name or order, must each come out as from a formatter that saw nothing before.
TEST(GelfMessage, RecordsOfChangingKeysInTurnEachComeOutAsAlone) {
  const Fields extra{{"vendor", std::string("Quillon")}};
  const auto record = [](std::initializer_list<Fields::Entry> fields) {
    Record r;
    r.message = "m";
    r.fields = Fields(fields);
    return r;
  };
  // Each record differs from the one before it in one way a remembered order could get wrong: new
  // values under the same keys, the same keys in another order, one key fewer, another name at the
  // same count, a key that hides the extra field, no fields at all, and then the first keys again.
  const Record records[] = {
      record({{"id", std::string("link")}, {"b", std::int64_t{1}}, {"a", std::string("x")}}),
      record({{"id", std::string("other")}, {"b", std::int64_t{2}}, {"a", std::string("y")}}),
      record({{"b", std::int64_t{3}}, {"id", std::string("link")}, {"a", std::string("x")}}),
      record({{"b", std::int64_t{4}}, {"a", std::string("z")}}),
      record({{"b", true}, {"c", std::string("<&>")}}),
      record({{"vendor", std::string("own")}, {"c", std::string("w")}}),
      record({}),
      record({{"id", std::string("link")}, {"b", std::int64_t{1}}, {"a", std::string("x")}}),
  };
  GelfFormatter reused("h", extra);
  GelfDraft draft, alone_draft;
  for (std::size_t i = 0; i < std::size(records); ++i) {
    // A new formatter for each record has no remembered order and so gives the reference text.
    GelfFormatter alone("h", extra);
    alone.render(records[i], alone_draft);
    reused.render(records[i], draft);
    EXPECT_EQ(complete(draft), complete(alone_draft)) << "record " << i;
  }
  // The loop would miss a mistake that both formatters make, so one record is also compared with
  // literal text. It follows a record with the same keys in another order.
  reused.render(records[2], draft);
  EXPECT_NE(complete(draft).find(
                R"(,"_a":"x","_b":3,"_event_id":"link","_id":"link","_vendor":"Quillon"})"),
            std::string::npos)
      << complete(draft);
}

// With neither record fields nor extra ones, the object closes right after the line number.
TEST(GelfMessage, NoSourceLocationGivesQuestionMarksAndLineZero) {
  GelfFormatter formatter("h", {});
  Record record;
  record.message = "x";
  GelfDraft draft;
  formatter.render(record, draft);
  EXPECT_NE(complete(draft).find(R"("facility":"","file":"???","line":0})"), std::string::npos)
      << complete(draft);
}

TEST(GelfMessage, MessageIsTrimmedThenSplitAtTheFirstLineFeed) {
  struct Case {
    std::string message, short_json, full_json;
  };
  // Trimming comes first and knows Unicode spaces such as U+00A0 and U+3000. Only a line feed that
  // is left after it fills the full message: " \t\n padded \r\n" becomes "padded" with an empty
  // full message. The split is at \n alone, so a \r before it stays in the short message. The x in
  // the raw strings is needed because the placeholder itself ends in )".
  const Case cases[] = {
      {"one line", R"("one line")", R"("")"},
      {"first\nsecond", R"("first")", R"("first\nsecond")"},
      {" \t\n padded \r\n", R"("padded")", R"("")"},
      {"a\n\nb\n", R"("a")", R"("a\n\nb")"},
      {"line one\r\nline two", R"("line one\r")", R"("line one\r\nline two")"},
      {"\xc2\xa0no-break\xe3\x80\x80", R"("no-break")", R"("")"},
      // Graylog refuses an empty short message: a blank one says so.
      {"", R"x("(empty message)")x", R"("")"},
      {" \n ", R"x("(empty message)")x", R"("")"},
      {"\xe3\x80\x80", R"x("(empty message)")x", R"("")"},
  };
  GelfFormatter formatter("h", {});
  for (const auto& c : cases) {
    Record record;
    record.message = c.message;
    GelfDraft draft;
    formatter.render(record, draft);
    const std::string json = complete(draft);
    EXPECT_NE(
        json.find(R"("short_message":)" + c.short_json + R"(,"full_message":)" + c.full_json + ","),
        std::string::npos)
        << json;
  }
}

// The numbers are syslog severities, smaller for worse. None of these levels gives 5, so Warning
// and Info are two apart.
TEST(GelfMessage, LevelTable) {
  EXPECT_EQ(gelfLevel(Level::Panic), 1);
  EXPECT_EQ(gelfLevel(Level::Fatal), 2);
  EXPECT_EQ(gelfLevel(Level::Error), 3);
  EXPECT_EQ(gelfLevel(Level::Warning), 4);
  EXPECT_EQ(gelfLevel(Level::Info), 6);
  EXPECT_EQ(gelfLevel(Level::Debug), 7);
}

TEST(GelfMessage, TimestampIsSecondsWithShortestMillisecondFraction) {
  struct Case {
    std::int32_t nanos;
    std::string text;
  };
  // Nanoseconds are cut to whole milliseconds, never rounded up: 999'999 ns is 0 ms and gives no
  // fraction, and 999'999'999 stays .999 instead of moving to the next second. Zeros at the end
  // are dropped (.12), those after the point are kept (.001).
  const Case cases[] = {{0, "1700000000"},
                        {999'999, "1700000000"},
                        {1'000'000, "1700000000.001"},
                        {120'000'000, "1700000000.12"},
                        {500'000'000, "1700000000.5"},
                        {123'456'789, "1700000000.123"},
                        {999'999'999, "1700000000.999"}};
  for (const auto& c : cases) {
    // The function appends, so each case starts from an empty string.
    std::string out;
    appendGelfTimestamp(out, {1700000000, c.nanos});
    EXPECT_EQ(out, c.text) << c.nanos;
  }
}

}  // namespace
}  // namespace kestrune
