#include "outputs/gelf_output.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "outputs/gelf_chunks.hpp"
#include "outputs/gelf_message.hpp"
#include "outputs/runtime/output_runtime.hpp"
#include "util/errno_text.hpp"
#include "util/gzip.hpp"
#include "util/host_name.hpp"
#include "util/net.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

// Receivers drop a message of more chunks than they keep: sending it again changes nothing.
bool tooLargeForChunks(std::size_t compressed) {
  return compressed > kGelfDatagramLimit && compressed / kGelfChunkData + 1 > kGelfMaxChunks;
}

class GelfTransport final : public Transport {
 public:
  GelfTransport(std::string address, UniqueFd socket, std::string_view host, const Fields& extra,
                Clock& clock)
      : address_(std::move(address)),
        socket_(std::move(socket)),
        formatter_(host, extra),
        clock_(clock) {}

  std::string address() const override { return "udp " + address_; }

  bool render(const Record& record, Parcel& parcel) override {
    GelfDraft draft{std::move(parcel.bytes), 0};
    formatter_.render(record, draft);
    parcel.bytes = std::move(draft.json);
    parcel.mark = draft.timestamp_at;
    return true;
  }

  bool isOpen() const override { return static_cast<bool>(socket_); }

  Result<void> open() override {
    auto dialed = dial(Network::Udp, address_);
    if (!dialed) return std::unexpected(dialed.error());
    socket_ = std::move(*dialed);
    return {};
  }

  // Once a datagram is refused the rest of the batch is not tried: the receiver is away.
  void send(std::span<Parcel> parcels, std::span<Outcome> outcomes) override {
    for (std::size_t i = 0; i < parcels.size(); ++i) {
      outcomes[i] = sendOne(parcels[i]);
      if (outcomes[i].delivery != Delivery::Retry) continue;
      for (std::size_t j = i + 1; j < parcels.size(); ++j) outcomes[j] = outcomes[i];
      return;
    }
  }

  void close(const SettleInFlight&) override { socket_.reset(); }

 private:
  Outcome sendOne(Parcel& parcel) {
    // The parcel's bytes are lent to the draft, not copied.
    draft_.json.swap(parcel.bytes);
    draft_.timestamp_at = parcel.mark;
    completeGelf(draft_, clock_.now(), message_);
    draft_.json.swap(parcel.bytes);
    // Compressing a message that fits one datagram cost most of a record's time on this thread,
    // so it goes as plain JSON, which a GELF UDP input takes as well.
    auto payload = gelfPayload(message_, gzip_, compressed_);
    if (!payload) return Outcome::rejected(std::move(payload.error()));
    auto sent = sendGelfDatagrams(
        *payload, datagram_, [this](std::string_view datagram) { return writeDatagram(datagram); });
    if (sent) return Outcome::delivered();
    if (tooLargeForChunks(payload->size())) return Outcome::rejected(std::move(sent.error()));
    return Outcome::retry(std::move(sent.error()));
  }

  Result<std::size_t> writeDatagram(std::string_view datagram) {
    const auto failed = [this](int err) {
      return fail("write udp " + address_ + ": " + errnoText(err));
    };
    for (;;) {
      const ssize_t n = ::send(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      // A refusal (ICMP port unreachable) that has come back already belongs to this datagram.
      // Left pending, it would fail the next send instead, and every other refused datagram
      // would pass for sent.
      if (const int err = pendingSocketError(socket_.get())) return failed(err);
      return static_cast<std::size_t>(n);
    }
  }

  const std::string address_;
  UniqueFd socket_;
  GelfFormatter formatter_;  // used by render()
  Clock& clock_;
  // The sender thread's reused buffers.
  GelfDraft draft_;
  GzipCompressor gzip_{1};
  std::string message_, compressed_, datagram_;
};

}  // namespace

Result<HookPtr> makeGelfOutput(GelfSettings settings, OutputEnv env) {
  UniqueFd socket;
  auto host = hostName();
  auto dialed = dial(Network::Udp, settings.address);
  std::optional<Error> down;
  if (!dialed || !host) {
    env.tell(Level::Error, "Can't create Gelf logger",
             {{"error", dialed ? host.error() : dialed.error()}});
  }
  if (dialed) {
    socket = std::move(*dialed);
  } else {
    down = dialed.error();
  }
  auto transport =
      std::make_unique<GelfTransport>(settings.address, std::move(socket),
                                      host ? *host : "localhost", settings.extra, env.clockRef());
  return std::make_unique<OutputRuntime>(std::move(transport),
                                         RuntimeSettings{.levels = kPanicToDebug,
                                                         .capacity = settings.queue_capacity,
                                                         .when_full = OverflowPolicy::Block,
                                                         .batch_records = 64,
                                                         .retry = settings.retry},
                                         std::move(env), std::move(down));
}

}  // namespace kestrune
