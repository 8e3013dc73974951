// The string scan reads many bytes at a time: whatever it meets must be found wherever it lies in
// a block, so each case puts it at every offset from 0 to 40 after plain text.
#include "api/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

struct StringCase {
  const char* name;
  std::string raw;      // between the quotes, after the plain filler
  std::string decoded;  // what it reads as
  bool valid = true;
};

TEST(JsonReader, AStringReadsTheSameWhereverItsSpecialBytesFall) {
  const StringCase cases[] = {
      {"nothing special", "", ""},
      {"escape", "\\n\\\"x", "\n\"x"},
      {"unicode escape", "\\u00e9 tail", "\xc3\xa9 tail"},
      {"surrogate pair", "\\ud83d\\ude00!", "\xf0\x9f\x98\x80!"},
      {"valid UTF-8", "\xc3\xa9\xe2\x82\xac tail", "\xc3\xa9\xe2\x82\xac tail"},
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
      if (!c.valid) continue;
      EXPECT_EQ(out, filler + c.decoded);
      EXPECT_TRUE(reader.atEnd());

      JsonReader keys(text);
      std::string_view key;
      std::string scratch;
      ASSERT_TRUE(keys.readKey(key, scratch));
      EXPECT_EQ(key, filler + c.decoded);
    }
  }
}

}  // namespace
}  // namespace kestrune
