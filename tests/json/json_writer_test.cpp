#include "json/json_writer.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(JsonString, EscapesByTheWireRules) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF", R"("bad\ufffd")"},
      {"cut\xE2\x82", R"("cut\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  // Plain text is copied many bytes at a time, the rest of a run by its last block: each case also
  // stands at every offset of a block, with every length of plain text after it.
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 33; ++at) {
      for (std::size_t after = 0; after <= 33; ++after) {
        const std::string pad(at, 'a');
        const std::string tail(after, 'b');
        std::string out;
        appendJsonString(out, pad + c.in + tail);
        EXPECT_EQ(out, "\"" + pad + c.want.substr(1, c.want.size() - 2) + tail + "\"")
            << c.in << " at " << at << " before " << after;
      }
    }
  }
}

TEST(JsonWriter, PlacesCommasAndNests) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("a").integer(-3).key("b").beginArray().string("x").string("y").endArray();
  w.key("c").null().key("d").boolean(true).key("e").beginArray().endArray().endObject();
  EXPECT_EQ(out, R"({"a":-3,"b":["x","y"],"c":null,"d":true,"e":[]})");
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Long values are escaped piece by piece; a sequence that straddles a piece boundary stays whole.
TEST(JsonString, LongValuesKeepSequencesAcrossPieces) {
  for (std::size_t pad = 4090; pad < 4100; ++pad) {
    const std::string text = std::string(pad, 'a') + "\xF0\x9F\x98\x80<" + std::string(5000, 'b');
    std::string out;
    appendJsonString(out, text);
    // Appended, not "\"" + std::string(...): GCC 12 reports a false -Wrestrict on that at -O3.
    std::string want(1, '"');
    want.append(pad, 'a').append("\xF0\x9F\x98\x80\\u003c").append(5000, 'b').append(1, '"');
    EXPECT_EQ(out, want) << pad;
  }
}

}  // namespace
}  // namespace kestrune
