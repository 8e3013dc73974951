#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestrune {

// Why a whole-file read failed: the step, and errno for Open and Read. Callers word the error
// themselves, since each names the file its own way.
struct FileReadError {
  enum class Step { Open, Read, TooLarge };
  Step step;
  int err = 0;
};

// The whole content of the file at path, retrying after EINTR; more than limit bytes is refused
// before the excess is held.
std::expected<std::string, FileReadError> readWholeFile(const std::string& path, std::size_t limit);

// Writes all of data, retrying after EINTR and short writes. Answers 0, or the errno of the write
// that failed (errno keeps it too).
int writeAll(int fd, std::string_view data);

}  // namespace kestrune
