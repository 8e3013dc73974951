#pragma once
#include <expected>
#include <string>
#include <utility>

namespace kestrune {

// An error as the program passes it around: a message for people, and an optional kind for code
// that must tell errors apart (such as "eof" for an empty state file).
struct Error {
  std::string message;
  std::string kind;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::string kind = {}) {
  return std::unexpected(Error{std::move(message), std::move(kind)});
}

}  // namespace kestrune
