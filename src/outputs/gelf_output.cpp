#include "outputs/gelf_output.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "log/logger.hpp"
#include "outputs/gelf_chunks.hpp"
#include "util/clock.hpp"
#include "util/errno_text.hpp"
#include "util/host_name.hpp"
#include "util/net.hpp"

namespace kestrune {
namespace {

constexpr std::array kGelfLevels{Level::Panic,   Level::Fatal, Level::Error,
                                 Level::Warning, Level::Info,  Level::Debug};

}  // namespace

std::unique_ptr<GelfOutput> GelfOutput::create(GelfOptions options) {
  UniqueFd socket;
  auto host = hostName();
  auto dialed = dial(Network::Udp, options.address);
  if (!dialed || !host) {
    EventLog().error("Can't create Gelf logger",
                     {{"error", dialed ? host.error() : dialed.error()}});
  } else {
    socket = std::move(*dialed);
  }
  return std::unique_ptr<GelfOutput>(
      new GelfOutput(std::move(options), std::move(socket), host ? *host : "localhost"));
}

GelfOutput::GelfOutput(GelfOptions options, UniqueFd socket, std::string_view host)
    : options_(std::move(options)),
      socket_(std::move(socket)),
      formatter_(host, options_.extra),
      pool_({.capacity = options_.queue_capacity, .policy = OverflowPolicy::Block, .threads = 1},
            [this](GelfDraft& draft) { send(draft); }) {}

std::span<const Level> GelfOutput::levels() const { return kGelfLevels; }

Result<void> GelfOutput::fire(const Record& record) {
  GelfDraft draft;
  if (socket_) formatter_.render(record, draft);  // without a socket the record is only counted
  pool_.submit(std::move(draft));
  return {};
}

bool GelfOutput::flush(std::chrono::milliseconds limit) { return pool_.drain(limit); }

void GelfOutput::send(GelfDraft& draft) {
  if (!socket_) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    bump(counters_.failed);
    notice("Can't connect to Graylog");
    return;
  }
  Clock& clock = options_.clock ? *options_.clock : systemClock();
  completeGelf(draft, clock.now(), message_);
  Result<void> done = gzip_.compress(message_, compressed_);
  if (done) {
    done = sendGelfDatagrams(compressed_, datagram_,
                             [this](std::string_view datagram) { return writeDatagram(datagram); });
  }
  if (!done) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    bump(counters_.failed);
    notice(done.error().message);
    return;
  }
  sent_.fetch_add(1, std::memory_order_relaxed);
  bump(counters_.sent);
}

Result<std::size_t> GelfOutput::writeDatagram(std::string_view datagram) {
  for (;;) {
    const ssize_t n = ::send(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail("write udp " + options_.address + ": " + errnoText(errno));
  }
}

void GelfOutput::notice(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::write(options_.notice_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kestrune
