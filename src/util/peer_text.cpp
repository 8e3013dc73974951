#include "util/peer_text.hpp"

#include "util/append_int.hpp"

namespace kestrune {

std::string peerExcerpt(std::string_view body) {
  if (body.size() <= kPeerExcerptBytes) return std::string(body);
  std::size_t cut = kPeerExcerptBytes;
  // Back to the first byte of a character (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  std::string out(body.substr(0, cut));
  out += "... (";
  appendInt(out, body.size());
  out += " bytes)";
  return out;
}

}  // namespace kestrune
