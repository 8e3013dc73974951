// The source tree's rooms, top to bottom: a room includes only rooms below it, so data and
// control run one way and each room can be read and tested without the ones above it.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 12> kRooms = {
    "setup", "cli", "run", "outputs", "render", "api", "state", "config", "log", "report", "json",
    "util"};

int rankOf(std::string_view room) {
  for (std::size_t i = 0; i < kRooms.size(); ++i) {
    if (kRooms[i] == room) return static_cast<int>(i);
  }
  return -1;
}

std::vector<fs::path> sourcesOf(const fs::path& src) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(entry.path());
  }
  return files;
}

TEST(Rooms, NoRoomIncludesARoomAboveIt) {
  const fs::path src = fs::path(KESTRUNE_SOURCE_DIR) / "src";
  const std::regex include(R"re(^#include "([a-z_]+)/)re");
  std::vector<std::string> upward;
  std::size_t checked = 0;
  for (const auto& file : sourcesOf(src)) {
    const std::string room = fs::relative(file, src).begin()->string();
    const int rank = rankOf(room);
    if (rank < 0) continue;  // main.cpp and anything outside the rooms
    std::ifstream in(file);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, match, include)) continue;
      ++checked;
      const int target = rankOf(match[1].str());
      if (target >= 0 && target < rank) {
        upward.push_back(fs::relative(file, src).string() + " includes " + match[1].str() + "/");
      }
    }
  }
  EXPECT_GT(checked, 100u) << "the source tree was not found under " << src;
  EXPECT_TRUE(upward.empty()) << ::testing::PrintToString(upward);
}

}  // namespace
