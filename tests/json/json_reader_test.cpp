// The string scan reads many bytes at a time: whatever it meets must be found wherever it lies in
// a block, so each case puts it at every offset from 0 to 40 after plain text.
#include "json/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

struct StringCase {
  const char* name;
  std::string raw;      // between the quotes, after the plain filler
  std::string decoded;  // what it reads as
  bool valid = true;
  bool plain = false;  // read in one step as a record member's text
};

TEST(JsonReader, AStringReadsTheSameWhereverItsSpecialBytesFall) {
  const StringCase cases[] = {
      {"nothing special", "", "", true, true},
      {"escape", "\\n\\\"x", "\n\"x"},
      {"unicode escape", "\\u00e9 tail", "\xc3\xa9 tail"},
      {"surrogate pair", "\\ud83d\\ude00!", "\xf0\x9f\x98\x80!"},
      {"valid UTF-8", "\xc3\xa9\xe2\x82\xac tail", "\xc3\xa9\xe2\x82\xac tail", true, true},
      {"invalid byte", "\xff tail", "\xef\xbf\xbd tail"},
      {"cut sequence", "\xe2\x82 tail", "\xef\xbf\xbd\xef\xbf\xbd tail"},
      {"control byte", "\x01", "", false},
      {"lone backslash escape", "\\q", "", false},
  };
  for (const auto& c : cases) {
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(offset));
      const std::string filler(offset, 'a');
      const std::string text = "\"" + filler + c.raw + "\"";
      JsonReader reader(text);
      std::string out;
      ASSERT_EQ(reader.readString(&out), c.valid);
      // Passed over without its text kept, as the check of a whole answer reads it.
      JsonReader skipped(text);
      ASSERT_EQ(skipped.readString(nullptr), c.valid);
      if (!c.valid) continue;
      EXPECT_TRUE(skipped.atEnd());
      EXPECT_EQ(out, filler + c.decoded);
      EXPECT_TRUE(reader.atEnd());

      JsonReader keys(text);
      std::string_view key;
      std::string scratch;
      ASSERT_TRUE(keys.readKey(key, scratch));
      EXPECT_EQ(key, filler + c.decoded);
    }
  }
  // As a member's value: read in one step only when plain; otherwise nothing is consumed and the
  // general path reads the same text.
  for (const auto& c : cases) {
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " as a member at offset " + std::to_string(offset));
      const std::string filler(offset, 'a');
      const std::string text = "\"detail\":\"" + filler + c.raw + "\"";
      JsonReader reader(text);
      std::string out = "earlier";
      ASSERT_EQ(reader.readPlainTextMember("detail", &out), c.plain);
      // Only checked, invalid UTF-8 passes too: it reads as U+FFFD.
      JsonReader checked(text);
      const bool unescaped = c.valid && c.raw.find('\\') == std::string::npos;
      ASSERT_EQ(checked.readPlainTextMember("detail", nullptr), unescaped);
      if (unescaped) {
        EXPECT_TRUE(checked.atEnd());
      }
      if (c.plain) {
        EXPECT_EQ(out, filler + c.decoded);
        EXPECT_TRUE(reader.atEnd());
        continue;
      }
      EXPECT_EQ(reader.offset(), 0u);
      ASSERT_TRUE(reader.consumeKey("detail"));
      EXPECT_EQ(reader.readString(&out), c.valid);
    }
  }
  // Anything but `"key":"` exactly so is left to the general path.
  for (const std::string text :
       {R"("detai":"x")", R"("details":"x")", R"("detail" :"x")", R"("detail": "x")",
        R"("detail":1)", R"("detail":"x)", R"("detail":")"}) {
    SCOPED_TRACE(text);
    JsonReader reader(text);
    std::string out;
    EXPECT_FALSE(reader.readPlainTextMember("detail", &out));
    EXPECT_EQ(reader.offset(), 0u);
    EXPECT_FALSE(reader.failed());
  }
}

TEST(JsonReader, ConsumeKeyTakesOnlyTheWholeKeyAndItsColon) {
  struct KeyCase {
    std::string text;
    std::string_view key;
    bool taken;
  };
  const KeyCase cases[] = {
      {R"( "client_tag_location":1)", "client_tag_location", true},
      {R"("id":1)", "id", true},
      {R"("idx":1)", "id", false},
      {R"("i":1)", "id", false},
      {R"("client_tag_locatioN":1)", "client_tag_location", false},  // the last eight differ
      {R"("Client_tag_location":1)", "client_tag_location", false},  // the first eight differ
      {R"("id" :1)", "id", false},      // white space before the colon: read the long way
      {R"("i\u0064":1)", "id", false},  // an escape: read the long way
      {R"("id")", "id", false},         // the text ends before the colon
      {R"("id)", "id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonReader reader(c.text);
    ASSERT_EQ(reader.consumeKey(c.key), c.taken);
    if (c.taken) {
      std::int64_t v = 0;
      EXPECT_EQ(reader.readNumber(v), JsonReader::Number::Int64);
      EXPECT_TRUE(reader.atEnd());
      continue;
    }
    EXPECT_EQ(reader.offset(), c.text.find('"')) << "nothing consumed but white space";
    EXPECT_FALSE(reader.failed());
  }
}

}  // namespace
}  // namespace kestrune
