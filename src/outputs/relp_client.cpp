#include "outputs/relp_client.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <csignal>
#include <cstddef>
#include <ctime>
#include <string>

// librelp's header uses size_t without including what declares it, and declares C functions
// without saying so.
extern "C" {
#include <librelp.h>
}

#include "util/net.hpp"

namespace kestrune {
namespace {

// librelp writes debug text through this when asked to; the program does not want it.
void quiet(char* /*fmt*/, ...) {}

// librelp takes text as non-const unsigned char*, but does not change it.
unsigned char* bytes(const std::string& text) {
  return reinterpret_cast<unsigned char*>(const_cast<char*>(text.c_str()));
}
char* chars(const std::string& text) { return const_cast<char*>(text.c_str()); }

// librelp's TLS writes go through OpenSSL's plain write(), so a server that has gone away would
// raise SIGPIPE and end the process. While a librelp call runs, SIGPIPE is held back on this
// thread and then taken off it: the call's own error says what happened.
class HeldSigpipe {
 public:
  HeldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~HeldSigpipe() {
    if (!was_pending_) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  HeldSigpipe(const HeldSigpipe&) = delete;
  HeldSigpipe& operator=(const HeldSigpipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;  // someone else's: left for them
};

std::string relpCodeText(int code) {
  switch (code) {
    case RELP_RET_SESSION_BROKEN:
      return "session broken";
    case RELP_RET_SESSION_CLOSED:
      return "session closed";
    case RELP_RET_IO_ERR:
      return "I/O error";
    case RELP_RET_TIMED_OUT:
      return "timed out";
    case RELP_RET_RSP_STATE_ERR:
      return "server answered with an error";
    case RELP_RET_INVALID_OFFER:
    case RELP_RET_INCOMPAT_OFFERS:
    case RELP_RET_RQD_FEAT_MISSING:
      return "server does not speak this RELP";
    case RELP_RET_ERR_TLS_SETUP:
      return "TLS set-up failed";
    case RELP_RET_ERR_TLS_HANDS:
      return "TLS handshake failed";
    case RELP_RET_ERR_TLS:
      return "TLS error";
    case RELP_RET_AUTH_ERR_NAME:
      return "server certificate does not name the server";
    case RELP_RET_AUTH_NO_CERT:
      return "server presented no certificate";
    case RELP_RET_AUTH_CERT_INVL:
      return "server certificate not trusted";
    case RELP_RET_ERR_NO_TLS:
      return "librelp was built without TLS";
    case RELP_RET_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return "librelp error " + std::to_string(code);
  }
}

}  // namespace

RelpClient::RelpClient(RelpTarget target)
    : target_(std::move(target)), what_("relp " + target_.host + ":" + target_.port) {
  if (relpEngineConstruct(&engine_) != RELP_RET_OK) {
    engine_ = nullptr;
    return;
  }
  relpEngineSetDbgprint(engine_, quiet);
  // librelp here carries GnuTLS and OpenSSL; rsyslog's imrelp handshakes with the OpenSSL one.
  relpEngineSetTLSLibByName(engine_, "openssl");
  relpEngineSetEnableCmd(engine_, bytes("syslog"), eRelpCmdState_Required);
}

RelpClient::~RelpClient() {
  const HeldSigpipe held;
  if (client_) relpEngineCltDestruct(engine_, &client_);  // closes the session politely
  if (engine_) relpEngineDestruct(&engine_);
}

bool RelpClient::closeInOrder() {
  if (!client_ || !connected_) return false;
  const HeldSigpipe held;
  const int rc = relpEngineCltDestruct(engine_, &client_);
  client_ = nullptr;
  connected_ = false;
  return rc == RELP_RET_OK;
}

std::unexpected<Error> RelpClient::failure(std::string_view doing, int code) const {
  return fail(std::string(doing) + " " + what_ + ": " + relpCodeText(code), ErrorKind::Net);
}

Result<void> RelpClient::makeClient() {
  if (!engine_) return fail(what_ + ": librelp could not start", ErrorKind::Net);
  if (client_) relpEngineCltDestruct(engine_, &client_);
  if (const int rc = relpEngineCltConstruct(engine_, &client_); rc != RELP_RET_OK) {
    client_ = nullptr;
    return failure("set up", rc);
  }
  relpCltSetTimeout(client_, static_cast<unsigned>(target_.timeout.count()));
  relpCltSetConnTimeout(client_, static_cast<int>(target_.timeout.count()));
  relpCltSetWindowSize(client_, target_.window);
  if (!target_.ca_file.empty()) {
    // "name": the certificate must chain to the CA file and name the host we asked for. librelp
    // checks the name only for a client with a certificate of its own (see RelpIdentity).
    if (!identity_) {
      auto identity = RelpIdentity::make();
      if (!identity) return std::unexpected(identity.error());
      identity_.emplace(std::move(*identity));
    }
    const std::string own_cert = identity_->cert().string();
    const std::string own_key = identity_->key().string();
    int rc = relpCltEnableTLS(client_);
    if (rc == RELP_RET_OK) rc = relpCltSetCACert(client_, chars(target_.ca_file));
    if (rc == RELP_RET_OK) rc = relpCltSetOwnCert(client_, chars(own_cert));
    if (rc == RELP_RET_OK) rc = relpCltSetPrivKey(client_, chars(own_key));
    if (rc == RELP_RET_OK) rc = relpCltSetAuthMode(client_, chars(std::string("name")));
    if (rc == RELP_RET_OK) rc = relpCltAddPermittedPeer(client_, chars(target_.host));
    if (rc != RELP_RET_OK) return failure("set up TLS for", rc);
  }
  return {};
}

Result<void> RelpClient::connect() {
  const HeldSigpipe held;
  connected_ = false;
  // Always a new client: one left by a broken session may hold state a new session should not
  // inherit, and the caller sends again what that session left unproven.
  if (auto made = makeClient(); !made) return made;
  if (const int rc = relpCltConnect(client_, AF_UNSPEC, bytes(target_.port), bytes(target_.host));
      rc != RELP_RET_OK)
    return failure("connect", rc);
  connected_ = true;
  return {};
}

Result<void> RelpClient::send(std::string_view message) {
  if (!connected_) return fail("write " + what_ + ": not connected", ErrorKind::Net);
  const HeldSigpipe held;
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(message.data()));
  if (const int rc = relpCltSendSyslog(client_, data, message.size()); rc != RELP_RET_OK) {
    connected_ = false;
    return failure("write", rc);
  }
  return {};
}

}  // namespace kestrune
