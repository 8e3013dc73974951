#include "outputs/gelf_output.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "outputs/gelf_chunks.hpp"
#include "util/errno_text.hpp"
#include "util/host_name.hpp"
#include "util/net.hpp"

namespace kestrune {
namespace {

// Receivers drop a message of more chunks than they keep: sending it again changes nothing.
bool tooLargeForChunks(std::size_t compressed) {
  return compressed > kGelfDatagramLimit && compressed / kGelfChunkData + 1 > kGelfMaxChunks;
}

// Takes (and clears) the error the system holds for the socket; 0 when none.
int pendingSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
  return err;
}

}  // namespace

Result<HookPtr> makeGelfOutput(GelfSettings settings, OutputEnv env) {
  UniqueFd socket;
  auto host = hostName();
  auto dialed = dial(Network::Udp, settings.address);
  if (!dialed || !host) {
    env.tell(Level::Error, "Can't create Gelf logger",
             {{"error", dialed ? host.error() : dialed.error()}});
  } else {
    socket = std::move(*dialed);
  }
  return std::make_unique<GelfOutput>(std::move(settings), std::move(socket),
                                      host ? *host : "localhost", std::move(env));
}

GelfOutput::GelfOutput(GelfSettings settings, UniqueFd socket, std::string_view host, OutputEnv env)
    : settings_(std::move(settings)),
      env_(std::move(env)),
      counters_(env_.countersRef()),
      socket_(std::move(socket)),
      formatter_(host, settings_.extra),
      pool_({.capacity = settings_.queue_capacity, .policy = OverflowPolicy::Block, .threads = 1},
            [this](Queued& queued) { send(queued); }) {}

Outcome GelfOutput::fire(const Record& record) {
  Queued queued;
  queued.ticket = record.ticket;
  if (socket_) {  // without a socket it is only counted
    queued.draft.json = takeSpareBuffer();
    formatter_.render(record, queued.draft);
  }
  pool_.submit(std::move(queued));
  return Outcome::queued();
}

std::string GelfOutput::takeSpareBuffer() {
  std::lock_guard lock(spare_mu_);
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void GelfOutput::keepSpareBuffer(std::string buffer) {
  // A few buffers of a usual size cover the records in flight; the rest go back to the heap.
  constexpr std::size_t kSpareBuffers = 16, kLargestKept = 16384;
  if (buffer.capacity() == 0 || buffer.capacity() > kLargestKept) return;
  std::lock_guard lock(spare_mu_);
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

bool GelfOutput::flush(std::chrono::milliseconds limit) { return pool_.drain(limit); }

void GelfOutput::send(Queued& queued) {
  Outcome outcome = deliver(queued.draft);
  bump(outcome.failed() ? counters_.failed : counters_.sent);
  if (outcome.failed()) env_.tellLine(outcome.error.message);
  env_.settle(queued.ticket, outcome);
  keepSpareBuffer(std::move(queued.draft.json));
}

Outcome GelfOutput::deliver(GelfDraft& draft) {
  if (!socket_) return Outcome::retry(Error{"Can't connect to Graylog", {}});
  completeGelf(draft, env_.clockRef().now(), message_);
  // Compressing a message that fits one datagram cost most of a record's time on this thread, so
  // it goes as plain JSON, which a GELF UDP input takes as well.
  auto payload = gelfPayload(message_, gzip_, compressed_);
  if (!payload) return Outcome::rejected(std::move(payload.error()));
  auto sent = sendGelfDatagrams(
      *payload, datagram_, [this](std::string_view datagram) { return writeDatagram(datagram); });
  if (sent) return Outcome::delivered();
  if (tooLargeForChunks(payload->size())) return Outcome::rejected(std::move(sent.error()));
  return Outcome::retry(std::move(sent.error()));
}

Result<std::size_t> GelfOutput::writeDatagram(std::string_view datagram) {
  const auto failed = [this](int err) {
    return fail("write udp " + settings_.address + ": " + errnoText(err));
  };
  for (;;) {
    const ssize_t n = ::send(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    // A refusal (ICMP port unreachable) that has come back already belongs to this datagram.
    // Left pending, it would fail the next send instead, and every other refused datagram would
    // pass for sent.
    if (const int err = pendingSocketError(socket_.get())) return failed(err);
    return static_cast<std::size_t>(n);
  }
}

}  // namespace kestrune
