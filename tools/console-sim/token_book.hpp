#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kestrune::sim {

// The tokens the simulated console has issued and when each one expires. Not locked: the server
// holds its own lock around every use.
class TokenBook {
 public:
  TokenBook(std::int64_t accessTtl, std::int64_t refreshTtl, std::uint64_t seed)
      : accessTtl_(accessTtl), refreshTtl_(refreshTtl), seed_(seed) {}

  std::string issueAccess(std::int64_t now);
  std::string issueRefresh(std::int64_t now);
  bool accessValid(std::string_view token, std::int64_t now) const;
  bool refreshValid(std::string_view token, std::int64_t now) const;
  // Every access token issued so far expires now.
  void expireAccess();

 private:
  std::string mint(std::string_view kind);
  static void prune(std::map<std::string, std::int64_t, std::less<>>& tokens, std::int64_t now);

  std::int64_t accessTtl_;
  std::int64_t refreshTtl_;
  std::uint64_t seed_;
  std::uint64_t counter_ = 0;
  std::map<std::string, std::int64_t, std::less<>> access_;  // token -> expiry (Unix seconds)
  std::map<std::string, std::int64_t, std::less<>> refresh_;
};

}  // namespace kestrune::sim
