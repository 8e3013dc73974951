#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

// A GELF UDP input on a free loopback port, read by a thread of its own: keeps every datagram
// as received, reassembles chunked messages into payloads, and reads each payload into a
// message as Graylog's GELF UDP input does, by its first bytes: 0x1f 0x8b is gzip, '{' plain
// JSON. Any other payload, gzip that does not inflate whole, or chunks that do not fit together
// count as malformed.
class GelfReceiver {
 public:
  // Binds 127.0.0.1 on the given port (0: a free one).
  explicit GelfReceiver(int port = 0);
  ~GelfReceiver();
  GelfReceiver(const GelfReceiver&) = delete;
  GelfReceiver& operator=(const GelfReceiver&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits until at least n messages have arrived or the limit has passed; returns all so far.
  std::vector<std::string> waitForMessages(std::size_t n, std::chrono::milliseconds limit);
  std::vector<std::string> waitForPayloads(std::size_t n, std::chrono::milliseconds limit);
  std::vector<std::string> messages() const;
  std::vector<std::string> datagrams() const;
  // Whole payloads (a datagram, or reassembled chunks) as they arrived, before decompression.
  std::vector<std::string> payloads() const;
  std::size_t malformed() const;

  // The message a payload carries (gzip or plain JSON, told by its first bytes) into out; false
  // for a payload a GELF input would not read.
  static bool decodePayload(const std::string& payload, std::string& out);
  // Decompresses one gzip member into out; false unless data is exactly one valid member.
  static bool gunzip(const std::string& data, std::string& out);

  // Why a GELF input would refuse this message, by the GELF 1.1 format description; empty when
  // it takes it. "version" "1.1", a non-empty "host" and a non-empty "short_message" (text),
  // "timestamp" and "level" numbers when present, every other member's key an underscore then
  // letters, digits, "_", "." or "-", with a string or number value (booleans, which the record
  // fields carry, are let through).
  static std::string refusal(const std::string& message);

  // What a Graylog node keeps of an accepted message: its members but "_id", which it drops.
  static std::map<std::string, std::string> keptMembers(const std::string& message);

 private:
  struct Partial {
    std::size_t count = 0;
    std::map<std::size_t, std::string> parts;
  };
  void run();
  void take(std::string datagram);
  void finish(const std::string& payload);

  int fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> datagrams_, payloads_, messages_;
  std::map<std::string, Partial> partial_;  // by message id
  std::size_t malformed_ = 0;
  std::thread thread_;
};

}  // namespace kestrune::testing
