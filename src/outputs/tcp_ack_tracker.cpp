/*
 * Queues written records by their end offset and gives back their tickets on acknowledgement or
 * when the connection is given up.
 */
#include "outputs/tcp_ack_tracker.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "util/errno_text.hpp"

namespace kestrune {

void TcpAckTracker::wrote(std::uint64_t end, std::uint64_t ticket) {
  records_.push_back({end, ticket});
}

std::size_t TcpAckTracker::takeAcknowledged(std::uint64_t acknowledged,
                                            std::vector<std::uint64_t>& tickets) {
  std::size_t taken = 0;
  // Ends never go down, so the first one beyond the offset stops the loop: with ends 100, 250 and
  // 400 and 300 acknowledged, two records are taken.
  while (!records_.empty() && records_.front().end <= acknowledged) {
    if (records_.front().ticket != 0) tickets.push_back(records_.front().ticket);
    records_.pop_front();
    ++taken;
  }
  return taken;
}

std::size_t TcpAckTracker::takeAll(std::vector<std::uint64_t>& tickets) {
  for (const InFlight& record : records_) {
    if (record.ticket != 0) tickets.push_back(record.ticket);
  }
  const std::size_t taken = records_.size();
  records_.clear();
  return taken;
}

// SyslogWriter::acknowledgedOffset() subtracts this from the stream offset: 1000 written with 200
// queued means 800 acknowledged.
Result<std::uint64_t> unacknowledgedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return fail("ioctl SIOCOUTQ: " + lowerCaseErrorText(std::strerror(errno)), ErrorKind::Net);
  }
  return static_cast<std::uint64_t>(queued);
}

}  // namespace kestrune
