#pragma once
#include <filesystem>

#include "util/error.hpp"

namespace kestrune {

// A throw-away certificate and key for the client's side of RELP over TLS. librelp checks that
// the server's certificate names the server only when the client has a certificate of its own;
// without one it merely checks the chain. This identity exists to switch that name check on: it
// proves nothing about us, and a server that asks for client certificates refuses it exactly as
// it would refuse a client without one. The files live in a private temporary folder, removed
// with the identity.
class RelpIdentity {
 public:
  static Result<RelpIdentity> make();
  RelpIdentity(RelpIdentity&& other) noexcept;
  RelpIdentity& operator=(RelpIdentity&&) = delete;
  RelpIdentity(const RelpIdentity&) = delete;
  ~RelpIdentity();

  std::filesystem::path cert() const { return folder_ / "cert.pem"; }
  std::filesystem::path key() const { return folder_ / "key.pem"; }

 private:
  explicit RelpIdentity(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace kestrune
