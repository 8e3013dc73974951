#pragma once
#include <string>

namespace kestrune {

// A pair of bearer tokens from one sign-in: what the API hands out and the state file keeps.
struct Tokens {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  friend bool operator==(const Tokens&, const Tokens&) = default;
};

}  // namespace kestrune
