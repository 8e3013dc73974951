#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "outputs/relp_identity.hpp"
#include "util/error.hpp"

struct relpEngine_s;
struct relpClt_s;

namespace kestrune {

// Where RELP messages go and how long a silent peer may hold the caller.
struct RelpTarget {
  std::string host;
  std::string port;
  // When set: TLS; the server's certificate must chain to this PEM file and name `host`.
  std::string ca_file;
  std::chrono::seconds timeout{5};  // connecting, and waiting for room in the window
  // Messages sent and not yet acknowledged before a send waits (librelp takes 2 at least). With
  // 2 each send waited for the answer to the one before last: one round trip a message.
  int window = 128;
};

// One RELP session to a server through librelp. librelp offers no call telling which messages
// were acknowledged: a send is admitted only while fewer than `window` messages are
// unacknowledged, and since the server answers in order, a successful send proves that all but
// the last `window` messages of the session have arrived. What a broken session left unproven is
// the caller's to send again on the next session.
class RelpClient {
 public:
  explicit RelpClient(RelpTarget target);
  ~RelpClient();
  RelpClient(const RelpClient&) = delete;
  RelpClient& operator=(const RelpClient&) = delete;

  // Opens a new session, dropping any old one.
  Result<void> connect();
  bool connected() const { return connected_; }

  // Sends one message, waiting while the window is full. A failure leaves the session broken:
  // connect() again. The message that failed may or may not have been taken.
  Result<void> send(std::string_view message);

  // Ends the session in good order: the server answers the close after every message before it,
  // so an answer means all of them were acknowledged. False when the close went unanswered.
  bool closeInOrder();

  int window() const { return target_.window; }
  const std::string& what() const { return what_; }  // "relp host:port", names the peer in errors

 private:
  Result<void> makeClient();
  std::unexpected<Error> failure(std::string_view doing, int code) const;

  RelpTarget target_;
  std::string what_;
  relpEngine_s* engine_ = nullptr;
  relpClt_s* client_ = nullptr;
  std::optional<RelpIdentity> identity_;  // made with the first TLS session
  bool opened_once_ = false;              // the client holds a session's unacknowledged messages
  bool connected_ = false;
};

}  // namespace kestrune
