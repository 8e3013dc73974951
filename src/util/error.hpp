#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

// What code must tell apart about an error; most errors are None and only their message matters.
enum class ErrorKind : std::uint8_t {
  None,
  Io,                // a system call on a file failed
  CannotReplace,     // no temporary file or rename in the folder; the old file is untouched
  Format,            // a state file's bytes break the stream format
  Eof,               // the state stream ends cleanly before a value (an empty state file)
  UnexpectedEof,     // the state stream ends inside a value
  Decode,            // an API answer is not the JSON expected
  Api,               // the API answered with an error record or status
  Url,               // an address cannot be parsed or built
  Net,               // a connection, look-up or write failed
  NetTemporary,      // interrupted, out of descriptors, would block, timed out: no reconnection
  AbandonedForStop,  // a call given up because the process is stopping: not the API's failure
  Refused,           // a state path the process will not write tokens to, for a stated reason
  Locked,            // the state file is held by another process
};

// The kind's name as error reports tag it ("" for None).
constexpr std::string_view kindText(ErrorKind kind) {
  // In the order of ErrorKind.
  constexpr std::string_view kTexts[] = {
      "",    "io",  "cannot_replace", "format",   "eof", "unexpected_eof", "decode", "api",
      "url", "net", "net-temporary",  "stopping", "refused", "locked",
  };
  static_assert(std::size(kTexts) == static_cast<std::size_t>(ErrorKind::Locked) + 1);
  return kTexts[static_cast<std::size_t>(kind)];
}

// An error as the program passes it around: a message for people, and a kind for code that must
// tell errors apart (such as Eof for an empty state file).
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::None;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::None) {
  return std::unexpected(Error{std::move(message), kind});
}

}  // namespace kestrune
