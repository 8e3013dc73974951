#include "log/value_text.hpp"

#include <gtest/gtest.h>

#include "util/unicode_printable.hpp"

namespace kestrune {
namespace {

struct QuoteCase {
  std::string in;
  const char* want;
};

TEST(Quoting, TextFormOfValues) {
  const QuoteCase cases[] = {
      {"abcXYZ019-./@^_+", "abcXYZ019-./@^_+"},
      {"a b", R"("a b")"},
      {"host:514", R"("host:514")"},
      {"a=b", R"("a=b")"},
      {"caf\u00e9", "\"caf\u00e9\""},  // letters stay as they are inside
      {"\u65e5\u672c e\u0301 \U0001F600", "\"\u65e5\u672c e\u0301 \U0001F600\""},
      {R"(say "hi" \ ok)", R"("say \"hi\" \\ ok")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\u0080\u009f", R"("\u0080\u009f")"},                          // C1 controls
      {"\u00a0\u3000\u200b\ufeff", R"("\u00a0\u3000\u200b\ufeff")"},  // spaces, format chars
      {"\ue000\U000F0000", R"("\ue000\U000f0000")"},                  // private use
      {"\u0378", R"("\u0378")"},                                      // unassigned
      {"\xff", R"("\xff")"},                                          // not UTF-8
      {"a\xe2\x82", R"("a\xe2\x82")"},                                // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                  // overlong
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in, false);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Quoting, EmptyTextFollowsTheSetting) {
  std::string out;
  appendQuoted(out, "", false);
  EXPECT_EQ(out, "");
  appendQuoted(out, "", true);
  EXPECT_EQ(out, "\"\"");
}

TEST(Quoting, ValuesOfEachKind) {
  const std::pair<FieldValue, const char*> cases[] = {
      {std::int64_t{-42}, "-42"},
      {std::int64_t{INT64_MIN}, "-9223372036854775808"},
      {true, "true"},
      {false, "false"},
      {Error{"dial tcp: refused", "net"}, R"("dial tcp: refused")"},
      {TimeValue{1629447330, 0, ZoneKind::Utc, 0}, R"("2021-08-20 08:15:30 +0000 UTC")"},
      {std::string("plain"), "plain"},
  };
  for (const auto& [value, want] : cases) {
    std::string out;
    appendQuotedValue(out, value, true);
    EXPECT_EQ(out, want);
  }
}

TEST(SortByKey, ByteOrderAlsoPastTheFirstEightBytes) {
  const std::vector<std::string> want = {"",
                                         "Client",
                                         "client",
                                         "client\x01",
                                         "client_label",
                                         "client_mac",
                                         "client_mac_vendor",
                                         "client_\xff",
                                         "fields.level",
                                         "fields.levels",
                                         "z"};
  std::vector<std::string> keys = {want[6], want[10], want[3], want[0], want[7], want[2],
                                   want[9], want[1],  want[5], want[8], want[4]};
  std::vector<LineField> fields;
  for (const auto& k : keys) fields.emplace_back(k, nullptr);
  sortByKey(fields);
  std::vector<std::string> got;
  for (const auto& f : fields) got.emplace_back(f.key);
  EXPECT_EQ(got, want);
}

TEST(UnicodePrintable, CategoryBoundaries) {
  const std::pair<char32_t, bool> cases[] = {
      {0x1F, false},    {0x20, true},    {0x7E, true},      {0x7F, false},     {0xA0, false},
      {0xA1, true},     {0xAD, false},   {0x377, true},     {0x378, false},    {0x5D0, true},
      {0x0301, true},   {0x0660, true},  {0x0E01, true},    {0x1680, false},   {0x2028, false},
      {0x20AC, true},   {0x3000, false}, {0x3042, true},    {0xD800, false},   {0xE000, false},
      {0xFEFF, false},  {0xFFFD, true},  {0xFFFF, false},   {0x1F600, true},   {0x20000, true},
      {0xE0001, false}, {0xE0100, true}, {0x10FFFD, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& [cp, want] : cases)
    EXPECT_EQ(isPrintable(cp), want) << std::hex << static_cast<std::uint32_t>(cp);
}

}  // namespace
}  // namespace kestrune
