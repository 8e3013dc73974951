#pragma once
#include <string>

#include "util/error.hpp"

namespace kestrune {

// An open file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Proves the state file can be written before any work starts: creates it when missing (owner
// read and write only, as it will hold sign-in tokens), otherwise opens it for reading and
// writing. Neither reads nor writes it. The error reads "open <path>: <reason>".
Result<UniqueFd> openStateFileForCheck(const std::string& path);

}  // namespace kestrune
