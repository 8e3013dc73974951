/*
 * Issues access and refresh tokens into two separate maps, each issue first dropping that map's
 * expired entries, while the validity checks only look up and change nothing.
 */
#include "token_book.hpp"

#include <cstdio>

namespace kestrune::sim {

// The counter is shared by both kinds and is part of the text, so no two tokens of a book are
// equal.
std::string TokenBook::mint(std::string_view kind) {
  std::uint64_t x = seed_ ^ (++counter_ * 0x9e3779b97f4a7c15ULL);
  x = (x ^ (x >> 31)) * 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 29;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*s.%llu.%016llx", static_cast<int>(kind.size()), kind.data(),
                static_cast<unsigned long long>(counter_), static_cast<unsigned long long>(x));
  return buf;
}

void TokenBook::prune(std::map<std::string, std::int64_t, std::less<>>& tokens, std::int64_t now) {
  // Mirrors the validity checks: a token issued at 100 for 60 seconds is valid at 159 and expired
  // at 160.
  std::erase_if(tokens, [now](const auto& entry) { return entry.second <= now; });
}

std::string TokenBook::issueAccess(std::int64_t now) {
  prune(access_, now);
  std::string token = mint("acc");
  access_[token] = now + accessTtl_;
  return token;
}

std::string TokenBook::issueRefresh(std::int64_t now) {
  prune(refresh_, now);
  std::string token = mint("ref");
  refresh_[token] = now + refreshTtl_;
  return token;
}

bool TokenBook::accessValid(std::string_view token, std::int64_t now) const {
  auto it = access_.find(token);
  return it != access_.end() && now < it->second;
}

bool TokenBook::refreshValid(std::string_view token, std::int64_t now) const {
  auto it = refresh_.find(token);
  return it != refresh_.end() && now < it->second;
}

// Refresh tokens stay valid.
void TokenBook::expireAccess() { access_.clear(); }

}  // namespace kestrune::sim
