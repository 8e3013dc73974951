#include "log/json_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

// Fields in key order a, then b: the members sorted, a fixed "z" member after them.
void layOutSorted(const Fields& fields, JsonLayout& layout) {
  std::vector<JsonMember> members;
  std::uint32_t source = 0;
  for (const auto& entry : fields) members.push_back({entry.first, source++});
  members.push_back({"z", source});
  layOutJson(members, "{", "", layout);
}

std::string written(JsonLayouts& layouts, const Fields& fields, int* laid_out) {
  const JsonLayout& layout = layouts.get(fields, [&](const Fields& f, JsonLayout& l) {
    ++*laid_out;
    layOutSorted(f, l);
  });
  std::string out;
  const std::string_view fixed[] = {"fixed"};
  appendLaidOutJson(out, layout, fields, fixed);
  return out + "}";
}

// A writer sees many key sets, some of them alike but for their middle bytes (the quick check
// cannot tell those apart); whichever are kept or given up, each record is written by its own.
TEST(JsonLayouts, EveryKeySetIsWrittenByItsOwnLayoutWhetherKeptOrGivenUp) {
  std::vector<Fields> sets;
  for (int i = 0; i < 10; ++i) {
    const std::string key = "k" + std::to_string(i) + "x";
    sets.push_back(Fields{{key, std::int64_t{i}}, {"a", std::string("<")}});
  }
  sets.push_back(Fields{{"axb", true}});
  sets.push_back(Fields{{"ayb", false}});
  sets.push_back(Fields{{"a", std::string("<")}, {"k1x", std::int64_t{1}}});  // another order

  JsonLayouts shared;
  int laid_out = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Fields& fields : sets) {
      JsonLayouts fresh;
      int fresh_count = 0;
      EXPECT_EQ(written(shared, fields, &laid_out), written(fresh, fields, &fresh_count));
    }
  }
  EXPECT_EQ(written(shared, sets[11], &laid_out), R"({"ayb":false,"z":"fixed"})");
  EXPECT_EQ(written(shared, sets[1], &laid_out), R"({"a":"\u003c","k1x":1,"z":"fixed"})");

  // Kept key sets are laid out once, however often they come.
  const int before = laid_out;
  for (int i = 0; i < 100; ++i) written(shared, sets[i % 2 == 0 ? 10 : 11], &laid_out);
  EXPECT_EQ(laid_out, before);
}

// Of members with one key the highest rank is written, and its source's value goes with it.
TEST(JsonLayouts, TheHighestRankOfAKeyIsWritten) {
  const Fields fields{{"level", std::string("own")}, {"fields.level", std::string("older")}};
  std::vector<JsonMember> members{{"fields.level", 0, 2}, {"fields.level", 1, 1}, {"level", 2, 1}};
  JsonLayout layout;
  layOutJson(members, ",", "_", layout);
  std::string out;
  const std::string_view fixed[] = {"error"};
  appendLaidOutJson(out, layout, fields, fixed);
  EXPECT_EQ(out, R"(,"_fields.level":"own","_level":"error")");
}

}  // namespace
}  // namespace kestrune
