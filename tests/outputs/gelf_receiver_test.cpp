// The GELF receiver judges the outputs' messages, so it must refuse what a GELF input refuses:
// a message its JSON parser rejects never reaches the checks on members.
#include "outputs/gelf_receiver.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "util/gzip.hpp"

namespace kestrune::testing {
namespace {

// Pastes the text between the quotes unescaped, so that callers can plant raw bytes, bare control
// characters or broken escapes in otherwise valid JSON.
std::string message(const std::string& shortMessage) {
  return R"({"version":"1.1","host":"h","short_message":")" + shortMessage + R"(","level":6})";
}

TEST(GelfReceiver, RefusesWhatAGelfInputsParserRejects) {
  // All the cases must give the same reason, the one returned before any member is looked at. A
  // different reason would mean the parser had let the text through. The array is the exception:
  // it is valid JSON and fails on its kind.
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"cut short", R"({"version":"1.1","host":"h","short_message":"x")"},
      {"trailing text", message("x") + "x"},
      {"two objects", message("x") + message("y")},
      {"not an object", R"(["1.1","h","x"])"},
      {"trailing comma", R"({"version":"1.1","host":"h","short_message":"x",})"},
      {"bare control character", message("a\tb")},
      {"byte that is not UTF-8", message("caf\xff")},
      {"overlong encoding", message("\xc0\xaf")},
      {"encoded surrogate", message("\xed\xa0\x80")},
      {"cut multi-byte sequence", message("\xe2\x82")},
      {"lone high surrogate escape", message(R"(\ud800)")},
      {"lone low surrogate escape", message(R"(\udc00x)")},
      {"high surrogate then a letter", message(R"(\ud800\u0041)")},
  };
  for (const auto& [what, text] : refused) {
    EXPECT_EQ(GelfReceiver::refusal(text), "not a JSON object") << what;
  }
  // The counterparts of the refused cases: well-formed multi-byte text, a high surrogate followed
  // by its low one, and white space around the object.
  for (const std::string& taken :
       {message("plain"), message("caf\xc3\xa9 \xf0\x9f\x94\x92"), message(R"(\ud83d\udd12 \"q\")"),
        " \n" + message("surrounded by white space") + "\n"}) {
    EXPECT_EQ(GelfReceiver::refusal(taken), "") << taken;
  }
}

// As Graylog's GELF UDP input: the payload's first bytes say gzip (0x1f 0x8b) or plain JSON ('{').
TEST(GelfReceiver, ReadsGzipOrPlainJsonPayloadsByTheirFirstBytes) {
  const std::string json = message("both ways");
  GzipCompressor gzip(1);
  std::string gzipped;
  ASSERT_TRUE(gzip.compress(json, gzipped));
  std::string zlib(compressBound(static_cast<uLong>(json.size())), '\0');
  // In and out: compress() reads the buffer's capacity here and writes back the length used, to
  // which the string is then trimmed.
  uLongf zlib_size = zlib.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlib.data()), &zlib_size,
                     reinterpret_cast<const Bytef*>(json.data()), json.size()),
            Z_OK);
  zlib.resize(zlib_size);

  for (const std::string& payload : {json, gzipped}) {
    std::string out;
    EXPECT_TRUE(GelfReceiver::decodePayload(payload, out));
    EXPECT_EQ(out, json);
  }
  // White space is fine for refusal() but not here, since the first byte decides. Cutting 4 bytes
  // removes half of gzip's 8-byte trailer: the whole text inflates, yet the stream never reports
  // its end. The added "x" tests the opposite, a finished member with input left over.
  const struct {
    const char* what;
    std::string payload;
  } unread[] = {
      {"empty", ""},
      {"white space before the JSON", " " + json},
      {"zlib", zlib},
      {"gzip cut short", gzipped.substr(0, gzipped.size() - 4)},
      {"gzip with bytes after the member", gzipped + "x"},
  };
  for (const auto& [what, payload] : unread) {
    std::string out;
    EXPECT_FALSE(GelfReceiver::decodePayload(payload, out)) << what;
  }
}

TEST(GelfReceiver, KeepsStringsAsTextAndOtherValuesAsCompactJson) {
  const auto kept = GelfReceiver::keptMembers(
      R"({"version":"1.1", "host":"h","short_message":"a\u00e9\n","level":6,)"
      R"( "_size":1.5e3,"_on":true,"_list":[1, {"k" : null}],"_id":"dropped"})");
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"version", "1.1"},
                                                      {"host", "h"},
                                                      {"short_message", "a\xc3\xa9\n"},
                                                      {"level", "6"},
                                                      {"_size", "1.5e3"},
                                                      {"_on", "true"},
                                                      {"_list", R"([1,{"k":null}])"}}));
}

}  // namespace
}  // namespace kestrune::testing
