#pragma once
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrune {

// The address of an error-reporting project:
// scheme://publickey[:secret]@host[:port][/path]/projectid
struct Dsn {
  std::string scheme;  // http or https
  std::string public_key;
  std::string secret_key;  // empty when the DSN has none
  std::string host;        // IPv6 literals keep their brackets
  std::string port;        // empty when the DSN has none
  std::string path;        // "" or "/prefix", without a trailing "/"
  std::string project_id;

  // Where events are posted: scheme://host[:port]/path/api/projectid/store/
  std::string storeUrl() const;
};

// Errors never quote the DSN: it carries the project's key.
Result<Dsn> parseDsn(std::string_view text);

}  // namespace kestrune
