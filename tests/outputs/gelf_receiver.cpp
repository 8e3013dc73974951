/*
 * Receives GELF datagrams on a loopback UDP socket in a background thread and keeps them at three
 * stages: raw datagrams, whole payloads and decoded messages. Each datagram goes from run() to
 * take(), which holds chunks back until their set is complete, then to finish(), which decodes the
 * payload and wakes waiters. One mutex guards the lists, the partial sets and the malformed count,
 * and the accessors return copies taken under it. refusal() and keptMembers() stand apart: they
 * judge a decoded message and touch no receiver state.
 */
#include "outputs/gelf_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "support/json_tree.hpp"

namespace kestrune::testing {

GelfReceiver::GelfReceiver(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("receiver socket");
  const int buffer = 8 << 20;  // a burst of records must not overflow the default buffer
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  // getsockname reads back the port the kernel chose, so a request for port 0 still leaves a
  // usable number in port_.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("receiver bind");
  port_ = ntohs(addr.sin_port);
  // Started last, so run() finds the socket bound and both descriptors open.
  thread_ = std::thread([this] { run(); });
}

GelfReceiver::~GelfReceiver() {
  // An eventfd becomes readable once its counter is non-zero, which ends a poll that has no
  // timeout.
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Join before closing: run() uses both descriptors until it returns, and a closed number could
  // be reused by another open.
  thread_.join();
  ::close(fd_);
  ::close(wake_fd_);
}

void GelfReceiver::run() {
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
  std::string buf(65536, '\0');
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before the socket, so a stop wins over datagrams still queued, which stay unread.
    if (p[1].revents) return;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) take(buf.substr(0, static_cast<std::size_t>(n)));
  }
}

void GelfReceiver::take(std::string datagram) {
  // Held through finish() as well, which changes shared state without locking and must not lock
  // mu_ again.
  std::lock_guard lock(mu_);
  datagrams_.push_back(datagram);
  if (!datagram.starts_with("\x1e\x0f")) return finish(datagram);  // a whole message
  // A chunk header is 12 bytes: 2 of magic, 8 of message id, then one each for sequence number and
  // chunk count. Exactly 12 bytes passes, as a chunk with an empty part.
  if (datagram.size() < 12) {
    ++malformed_;
    return;
  }
  const std::string id = datagram.substr(2, 8);
  const auto seq = static_cast<unsigned char>(datagram[10]);
  const auto count = static_cast<unsigned char>(datagram[11]);
  Partial& partial = partial_[id];
  // The first chunk of an id fixes the count for the rest. Zero means not set yet; a chunk that
  // itself announces 0 fails the seq >= count test below.
  if (partial.count == 0) partial.count = count;
  // With a count of 3, sequence numbers 0 to 2 fit once each; a 3, a second 1 or a chunk
  // announcing 4 is malformed. Parts already collected stay, so the set can still complete.
  if (count != partial.count || seq >= count || partial.parts.contains(seq)) {
    ++malformed_;
    return;
  }
  partial.parts[seq] = datagram.substr(12);
  if (partial.parts.size() < partial.count) return;
  std::string whole;
  // The map is ordered by sequence number, so chunks arriving as 2, 0, 1 are joined as 0, 1, 2.
  for (const auto& [_, part] : partial.parts) whole += part;
  partial_.erase(id);
  finish(whole);
}

void GelfReceiver::finish(const std::string& payload) {
  // Stored and announced before decoding, so waitForPayloads() also sees payloads that turn out
  // malformed.
  payloads_.push_back(payload);
  arrived_.notify_all();
  std::string message;
  if (!decodePayload(payload, message)) {
    ++malformed_;
    return;
  }
  messages_.push_back(std::move(message));
  arrived_.notify_all();
}

bool GelfReceiver::decodePayload(const std::string& payload, std::string& out) {
  if (payload.starts_with("\x1f\x8b")) return gunzip(payload, out);
  if (!payload.starts_with('{')) return false;  // zlib, which no output here sends, included
  out = payload;
  return true;
}

bool GelfReceiver::gunzip(const std::string& data, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;  // gzip framing only
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  out.clear();
  int rc = Z_OK;
  char chunk[16384];
  // Each Z_OK means more output or input may remain. Input that is cut short ends the loop with
  // Z_BUF_ERROR once inflate can make no progress, so it cannot spin.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;  // nothing after the member
  inflateEnd(&z);
  return whole;
}

std::string GelfReceiver::refusal(const std::string& message) {
  // The tree refuses invalid JSON and text that is not UTF-8, as a receiver's parser does.
  const auto object = parseJson(message);
  if (!object || object->kind() != JsonValue::Kind::Object) return "not a JSON object";
  // Yields nothing for an absent member as well as for one that is not text, so a numeric version
  // 1.1 is refused too. The views point into object, which must outlive them.
  const auto text = [&](const char* key) -> std::optional<std::string_view> {
    const JsonValue* v = object->find(key);
    return v ? v->string() : std::nullopt;
  };
  if (text("version") != "1.1") return "version is not \"1.1\"";
  if (text("host").value_or("").empty()) return "missing or empty host";
  const auto short_message = text("short_message");
  if (!short_message) return "missing short_message";
  if (short_message->find_first_not_of(" \t\r\n") == std::string_view::npos)
    return "empty mandatory short_message field";
  for (const auto& [key, value] : object->members()) {
    if (key == "version" || key == "host" || key == "short_message") continue;
    if (key == "timestamp" || key == "level" || key == "line") {
      if (value.kind() != JsonValue::Kind::Number) return std::string(key) + " is not a number";
      continue;
    }
    if (key == "full_message" || key == "facility" || key == "file") {
      if (value.kind() != JsonValue::Kind::String) return std::string(key) + " is not text";
      continue;
    }
    // The size test comes first: it guards key[0] against an empty key and refuses a lone
    // underscore.
    const bool named =
        key.size() > 1 && key[0] == '_' && std::ranges::all_of(key.substr(1), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
        });
    if (!named) return "bad additional field name: " + std::string(key);
    if (value.kind() != JsonValue::Kind::String && value.kind() != JsonValue::Kind::Number &&
        value.kind() != JsonValue::Kind::Boolean)
      return "additional field " + std::string(key) + " is neither text nor a number";
  }
  return {};
}

std::map<std::string, std::string> GelfReceiver::keptMembers(const std::string& message) {
  std::map<std::string, std::string> out;
  const auto object = parseJson(message);
  if (!object) return out;
  for (const auto& [key, value] : object->members()) {
    if (key == "_id") continue;
    const auto text = value.string();
    out[key] = text ? std::string(*text) : value.compact();
  }
  return out;
}

std::vector<std::string> GelfReceiver::waitForMessages(std::size_t n,
                                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The lock is released while waiting, so take() can go on. On timeout the result may hold fewer
  // than n, which callers have to check.
  arrived_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
  return messages_;
}

std::vector<std::string> GelfReceiver::waitForPayloads(std::size_t n,
                                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  arrived_.wait_for(lock, limit, [&] { return payloads_.size() >= n; });
  return payloads_;
}

std::vector<std::string> GelfReceiver::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> GelfReceiver::payloads() const {
  std::lock_guard lock(mu_);
  return payloads_;
}

std::vector<std::string> GelfReceiver::datagrams() const {
  std::lock_guard lock(mu_);
  return datagrams_;
}

std::size_t GelfReceiver::malformed() const {
  std::lock_guard lock(mu_);
  return malformed_;
}

}  // namespace kestrune::testing
