#pragma once
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {

// Socket networks by the names the settings use.
enum class Network { Tcp, Tcp4, Tcp6, Udp, Udp4, Udp6 };

// "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; anything else is "unknown network <name>".
Result<Network> parseNetwork(std::string_view name);
bool isStream(Network network);
std::string_view networkName(Network network);

// Host and port of "host:port" or "[v6addr]:port". Errors name the address.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view address);

// Opens a socket of that network connected to address ("host:port"), trying each address the
// name resolves to in turn. For UDP nothing is sent: the peer is fixed. A zero timeout means no
// limit for connecting; otherwise connecting (per address tried) gives up after it.
// Errors read "dial tcp 127.0.0.1:5000: connection refused".
Result<UniqueFd> dial(Network network, std::string_view address,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

// Connects a Unix socket of the given type (SOCK_DGRAM or SOCK_STREAM) to path.
Result<UniqueFd> dialUnix(int type, const std::string& path);

// Gives the socket's reads and writes a time limit (0: none).
void setIoTimeout(int fd, std::chrono::milliseconds timeout);

// Writes all of data (one send for a datagram socket), retrying after EINTR and short writes
// on streams. MSG_NOSIGNAL: a closed peer is an error, not a SIGPIPE. The error reads
// "write <what>: <reason>" with kind ErrorKind::Net or ErrorKind::NetTemporary.
Result<void> sendAll(int fd, std::string_view data, std::string_view what);

// As sendAll, but the whole of data must be taken by `deadline`: a peer that takes the bytes
// slowly holds the caller no longer than that for the whole, not a time limit per send. The
// time-out reads "write <what>: resource temporarily unavailable" (kind NetTemporary); part of
// data may have gone out by then.
Result<void> sendAllBy(int fd, std::string_view data, std::string_view what,
                       std::chrono::steady_clock::time_point deadline);

// Waits until fd can take more bytes or the deadline has passed; false on time-out.
bool waitWritable(int fd, std::chrono::steady_clock::time_point deadline);

// True when a connected stream socket's peer has closed its side in an orderly way (a read
// without waiting sees end-of-file) or the connection has failed; false while it looks usable.
bool peerClosed(int fd);

// Takes (and clears) the error the system holds for a socket, 0 when none: on a connected UDP
// socket, the refusal (ICMP port unreachable) of a datagram sent before.
int pendingSocketError(int fd);

// The local address of a connected socket as "address:port" ("[v6]:port" for IPv6).
std::string localAddress(int fd);

}  // namespace kestrune
