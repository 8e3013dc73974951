#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// The most an HTTP request head may take on the metrics listener: a scrape's head is a few
// hundred bytes, so these only bound what a hostile client can make the process hold.
struct HttpHeadLimits {
  std::size_t line = 8 * 1024;           // the request line, and each header line
  std::size_t head = 64 * 1024;          // the whole head, up to its empty line
  std::chrono::milliseconds time{5000};  // to receive the whole head
};

// What reading a request head gave: a request to answer, or the status that refuses it.
struct HttpHead {
  int refusal = 0;  // 0, or 400 (malformed), 408 (too slow), 414 (request line too long),
                    // 431 (a header line or the head too large); -1: the client left
  std::string method;
  std::string path;  // the target without its query
};

// Reads one request head from a connected socket, never more than the limits allow: the bytes
// are read into one buffer of limits.head bytes, and a line that grows past its limit is refused
// as soon as its limit is passed, not at its end. The body, if any, is not read. A stop_fd that
// becomes readable (an eventfd written at a stop) ends the wait as if the client had left.
HttpHead readHttpHead(int fd, const HttpHeadLimits& limits = {}, int stop_fd = -1);

// The request line "GET /metrics?x=1 HTTP/1.1" taken apart; refusal 400 when it is not one.
HttpHead parseRequestLine(std::string_view line);

}  // namespace kestrune
