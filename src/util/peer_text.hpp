#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// The most of a peer's answer body (a collector's, a webhook's) that our logs carry.
inline constexpr std::size_t kPeerExcerptBytes = 300;

// A peer's answer body as a log field carries it: the whole when short, otherwise its first
// kPeerExcerptBytes cut where a UTF-8 character begins, followed by "... (<size> bytes)". The text
// is the peer's own: it goes out only as a field, which the line format quotes and escapes, never
// as a line of its own.
std::string peerExcerpt(std::string_view body);

}  // namespace kestrune
