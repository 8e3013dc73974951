// The fixed-code deflater is judged by zlib's inflate, as a GELF input reads what it makes.
#include "util/fixed_deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace kestrune {
namespace {

// Inflates a raw deflate stream; nullopt unless it is exactly one valid stream.
std::optional<std::string> inflateRaw(std::string_view stream) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? std::optional(out) : std::nullopt;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The same 300 random bytes twice, `distance` bytes apart (start to start), a run of one letter
// between them, so that the first copy's table entries are still there when the second comes.
std::string repeatedAt(std::size_t distance) {
  const std::string piece = randomBytes(300, 1);
  return piece + std::string(distance - piece.size(), 'z') + piece;
}

TEST(FixedDeflate, ZlibReadsBackEveryShapeOfInput) {
  std::string all_bytes;
  for (int i = 0; i < 512; ++i) all_bytes.push_back(static_cast<char>(i));
  std::string json;
  for (int i = 0; i < 40; ++i) json += R"("_client_tag_)" + std::to_string(i * 37) + R"(":"",)";
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"one byte", "{"},
      {"shorter than a match", "abc"},
      {"one four-byte word", "abcd"},
      {"a word repeated once", "abcdabcd"},
      {"every byte value twice: both literal widths, then a match", all_bytes},
      {"a long run: overlapping matches of the longest length", std::string(10000, 'a')},
      {"random bytes: no matches", randomBytes(5000, 3)},
      {"repeated keys", json},
      {"a repeat at the window's far edge", repeatedAt(32768)},
      {"a repeat just beyond the window", repeatedAt(32769)},
      {"a repeat far beyond the window", repeatedAt(100000)},
  };
  FixedDeflater deflater;
  for (const auto& [what, input] : cases) {
    std::string out = "kept";
    deflater.deflate(input, out);
    ASSERT_TRUE(out.starts_with("kept")) << what;
    EXPECT_EQ(inflateRaw(std::string_view(out).substr(4)), input) << what;
  }
}

TEST(FixedDeflate, RepeatsAreFoundWithinTheMessageOnly) {
  FixedDeflater deflater;
  std::string json;
  for (int i = 0; i < 40; ++i) json += R"({"_key":")" + std::to_string(i) + R"(","_other":1})";
  std::string first, again;
  deflater.deflate(json, first);
  // The same message once more must stand alone: nothing may refer back into the first one.
  deflater.deflate(json, again);
  EXPECT_EQ(again, first);
  EXPECT_EQ(inflateRaw(again), json);
  EXPECT_LT(first.size(), json.size() / 2) << "repeats are found";
}

TEST(FixedDeflate, ManyMixedMessagesInTurnAllReadBack) {
  FixedDeflater deflater;
  std::mt19937 gen(7);
  const std::string text = R"({"version":"1.1","host":"sensor","short_message":"Rogue AP"})";
  for (int t = 0; t < 400; ++t) {
    const std::size_t n = gen() % (t % 10 == 0 ? 70000 : 3000);
    std::string input;
    for (std::size_t i = 0; i < n; ++i) {
      switch (t % 3) {
        case 0:
          input.push_back(static_cast<char>(gen()));
          break;
        case 1:
          input.push_back("ab"[gen() % 2]);
          break;
        default:
          input.push_back(gen() % 40 ? text[i % text.size()] : static_cast<char>(gen()));
      }
    }
    std::string out;
    deflater.deflate(input, out);
    ASSERT_EQ(inflateRaw(out), input) << "message " << t << " of " << n << " bytes";
  }
}

}  // namespace
}  // namespace kestrune
