#pragma once
#include <filesystem>

namespace kestrune::testing {

// A self-signed certificate for 127.0.0.1 and localhost, made on the fly: it is its own CA, so
// pointing SSL_CERT_FILE at cert makes a client trust it.
struct TestCert {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM, unencrypted
};

// Writes cert.pem and key.pem into folder.
TestCert makeTestCert(const std::filesystem::path& folder);

}  // namespace kestrune::testing
