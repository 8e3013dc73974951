#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "util/error.hpp"

namespace kestrune {

// The records written on one stream connection that its peer's TCP has not yet acknowledged.
// Each record is remembered by where it ends in the connection's byte stream (the bytes written
// to the socket since it opened, TLS records and handshake included). A record is delivered once
// the peer has acknowledged every byte up to its end: the bytes written less those the kernel
// still holds unacknowledged (Linux SIOCOUTQ). Until then it is in flight; when the connection
// fails or is given up, every record in flight has failed. Not thread-safe: one writer owns it.
class TcpAckTracker {
 public:
  // A record written whole, ending at byte `end` of the stream. Ends never go down. A ticket of 0
  // (a record nobody waits for) is counted and never handed out.
  void wrote(std::uint64_t end, std::uint64_t ticket);

  // Takes the records that end at or before `acknowledged`, oldest first: appends their tickets
  // to `tickets` and answers how many records they were.
  std::size_t takeAcknowledged(std::uint64_t acknowledged, std::vector<std::uint64_t>& tickets);

  // Takes every record in flight (the connection failed): appends their tickets, answers how many.
  std::size_t takeAll(std::vector<std::uint64_t>& tickets);

  bool empty() const { return records_.empty(); }
  std::size_t inFlight() const { return records_.size(); }
  // Where the last record in flight ends: the acknowledgement that settles them all.
  std::uint64_t lastEnd() const { return records_.empty() ? 0 : records_.back().end; }

 private:
  struct InFlight {
    std::uint64_t end;
    std::uint64_t ticket;
  };
  std::deque<InFlight> records_;
};

// The bytes written on a connected TCP socket that its peer has not yet acknowledged (SIOCOUTQ).
Result<std::uint64_t> unacknowledgedBytes(int fd);

}  // namespace kestrune
