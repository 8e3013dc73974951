/*
 * Generates a P-256 key and a certificate signed with that same key, and writes both as PEM files
 * into a newly made temporary folder. The folder's path is the object's only state and stands for
 * ownership: whoever holds a non-empty path removes the folder on destruction. Users read the
 * files by path, so the object must live as long as they may be opened.
 */
#include "outputs/relp_identity.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace kestrune {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Opens a new file only the owner may read.
std::unique_ptr<FILE, FileClose> createPrivate(const std::filesystem::path& path) {
  // O_EXCL refuses a path that already exists, so the 0600 mode is sure to belong to a file made
  // here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "w");
  // A failed fdopen leaves the descriptor open; after success, fclose closes it too.
  if (!file) ::close(fd);
  return std::unique_ptr<FILE, FileClose>(file);
}

}  // namespace

Result<RelpIdentity> RelpIdentity::make() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "kestrune-relp-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards pattern holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("RELP over TLS: cannot make a temporary folder in " +
                std::filesystem::path(pattern).parent_path().string());
  }
  // From here the folder has an owner: each failure return below removes it.
  RelpIdentity identity{std::filesystem::path(pattern)};

  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!key || !cert) return fail("RELP over TLS: cannot make a client key");
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back lets a peer whose clock is slightly slow still find the certificate
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kestrune"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers the fields set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return fail("RELP over TLS: cannot sign the client certificate");
  }
  auto key_file = createPrivate(identity.key());
  auto cert_file = createPrivate(identity.cert());
  if (!key_file || !cert_file ||
      PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_X509(cert_file.get(), cert.get()) != 1) {
    return fail("RELP over TLS: cannot write the client certificate in " +
                identity.folder_.string());
  }
  return identity;
}

// A moved-from path has no promised value; clearing it keeps the old object from deleting the
// folder the new one owns.
RelpIdentity::RelpIdentity(RelpIdentity&& other) noexcept : folder_(std::move(other.folder_)) {
  other.folder_.clear();
}

RelpIdentity::~RelpIdentity() {
  if (folder_.empty()) return;
  // The error_code form reports a failed removal without throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace kestrune
