#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestrune {

// Why a whole-file read failed: the step, and errno for Open and Read. Callers word the error
// themselves, since each names the file its own way.
struct FileReadError {
  enum class Step { Open, Read, TooLarge, NotRegular };
  Step step;
  int err = 0;
  unsigned mode = 0;  // for NotRegular: the file's st_mode
};

// The whole content of the file at path, retrying after EINTR; more than limit bytes is refused
// before the excess is held.
std::expected<std::string, FileReadError> readWholeFile(const std::string& path, std::size_t limit);

// As readWholeFile, for a file that must be a regular file: anything else (a FIFO, a device, a
// folder) is refused (Step::NotRegular) before a byte is read from it. It is looked at before it
// is opened, and opened without waiting, so a FIFO never holds the caller.
std::expected<std::string, FileReadError> readRegularFile(const std::string& path,
                                                          std::size_t limit);

// Writes all of data, retrying after EINTR and short writes. Answers 0, or the errno of the write
// that failed (errno keeps it too).
int writeAll(int fd, std::string_view data);

}  // namespace kestrune
