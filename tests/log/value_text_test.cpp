/*
 * Checks how a log value becomes text, when that text gets quotes, and in which order a line's
 * fields are sorted. The quoting tests append to a string and compare it with written-out text or,
 * in the byte sweep, with what quoteText returns. The sorting test gives sortByKey shuffled keys
 * and compares the order that comes out.
 */
#include "log/value_text.hpp"

#include <gtest/gtest.h>

#include "util/quote.hpp"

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
      {"caf\u00e9", "\"caf\u00e9\""},       // any non-ASCII byte quotes the value
      {"line\nbreak", R"("line\nbreak")"},  // escaped inside the quotes
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in, false);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Bytes are judged 16 at a time, the rest of a long text by its last 16: each byte must be told
// bare or not wherever it falls in a text of any length.
TEST(Quoting, EveryByteAtEveryPlace) {
  const std::string_view bare =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-./@^_+";
  for (int c = 0; c < 256; ++c) {
    const bool isBare = bare.find(static_cast<char>(c)) != std::string_view::npos;
    // Sizes 1 to 40 take in texts under 16 bytes, exact multiples and lengths with a rest: at 40,
    // the last 16 bytes start at 24 and overlap the second block.
    for (std::size_t size = 1; size <= 40; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        // The filler is itself a bare character, so the byte under test alone decides the result.
        std::string text(size, 'k');
        text[at] = static_cast<char>(c);
        // Text already in the output must stay as it is, and its "=" must not cause quotes.
        std::string out = "x=";
        appendQuoted(out, text, false);
        ASSERT_EQ(out, "x=" + (isBare ? text : quoteText(text)))
            << "byte " << c << " at " << at << " of " << size;
      }
    }
  }
}

TEST(Quoting, EmptyTextFollowsTheSetting) {
  std::string out;
  appendQuoted(out, "", false);
  EXPECT_EQ(out, "");
  // The first call left the string empty, so both quotes come from this one.
  appendQuoted(out, "", true);
  EXPECT_EQ(out, "\"\"");
}

TEST(Quoting, ValuesOfEachKind) {
  const std::pair<FieldValue, const char*> cases[] = {
      {std::int64_t{-42}, "-42"},
      {std::int64_t{INT64_MIN}, "-9223372036854775808"},
      {true, "true"},
      {false, "false"},
      {Error{"dial tcp: refused", ErrorKind::Net}, R"("dial tcp: refused")"},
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
  // "client_\xff" comes after "client_mac" only if bytes compare as unsigned, and a key that is a
  // prefix of another comes first.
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

}  // namespace
}  // namespace kestrune
