/*
 * Checks readWholeFile and writeAll on real files in a temporary folder. A read gives the content
 * or an error with the failed step and its errno; a write gives 0 or an errno. The write test
 * reads its file back through readWholeFile.
 */
#include "util/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::TempDir;

// The stream is a temporary, so the file is flushed and closed before put returns and a read right
// after it sees all bytes.
void put(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ReadWholeFile, ReadsUpToTheLimitAndRefusesMore) {
  TempDir dir;
  const std::string big(40'000, 'x');  // more than one read's buffer
  put(dir.path() / "big", big);
  put(dir.path() / "empty", "");

  auto exact = readWholeFile((dir.path() / "big").string(), big.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, big);
  // The limit is inclusive: 40000 bytes pass with a limit of 40000, and with 39999 they are
  // refused, not cut.
  auto over = readWholeFile((dir.path() / "big").string(), big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().step, FileReadError::Step::TooLarge);
  auto empty = readWholeFile((dir.path() / "empty").string(), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ReadWholeFile, TellsWhichStepFailed) {
  TempDir dir;
  auto missing = readWholeFile((dir.path() / "missing").string(), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, FileReadError::Step::Open);
  EXPECT_EQ(missing.error().err, ENOENT);
  auto folder = readWholeFile(dir.path().string(), 100);  // opens, then read gives EISDIR
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().step, FileReadError::Step::Read);
  EXPECT_EQ(folder.error().err, EISDIR);
}

TEST(WriteAll, WritesEverythingOrNamesTheError) {
  TempDir dir;
  const auto path = dir.path() / "out";
  const std::string data(200'000, 'y');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeAll(fd, data), 0);
  ::close(fd);
  auto back = readWholeFile(path.string(), data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);

  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The errno itself is returned, not -1 as from write.
  EXPECT_EQ(writeAll(fd, "z"), EBADF);  // open for reading only
  ::close(fd);
}

}  // namespace
}  // namespace kestrune
