#include "api/json_encode.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(EncodeEventRequest, ExactBytes) {
  struct Case {
    const char* name;
    eventRequest request;
    std::string want;
  };
  const Case cases[] = {
      {"no source lists",
       {"1622548800", "1622552400", 5, std::nullopt, std::nullopt},
       R"({"start_timestamp":"1622548800","end_timestamp":"1622552400","minimum_severity":5,)"
       R"("exclude_sources":null,"include_sources":null})"},
      {"a list of two names and an empty list",
       {"1", "2", -1, std::vector<std::string>{"WIFI", "BLUE\"TOOTH"}, std::vector<std::string>{}},
       R"({"start_timestamp":"1","end_timestamp":"2","minimum_severity":-1,)"
       R"("exclude_sources":["WIFI","BLUE\"TOOTH"],"include_sources":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeEventRequest(c.request), c.want) << c.name;
}

TEST(EncodeLoginBody, KeysInByteOrderAndKeyEscaped) {
  EXPECT_EQ(encodeLoginBody("k&y<1>"), R"({"api_key":"k\u0026y\u003c1\u003e","version":"1.0"})");
  EXPECT_EQ(encodeLoginBody(""), R"({"api_key":"","version":"1.0"})");
}

}  // namespace
}  // namespace kestrune
