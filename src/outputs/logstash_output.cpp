#include "outputs/logstash_output.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "outputs/logstash_message.hpp"
#include "outputs/runtime/output_runtime.hpp"
#include "outputs/tcp_ack_tracker.hpp"
#include "util/errno_text.hpp"
#include "util/net.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

// The most bytes one write carries over TCP.
constexpr std::size_t kWriteBytes = 64 * 1024;

// How often lines in flight are looked at for the receiver's TCP acknowledgement (SIOCOUTQ).
constexpr std::chrono::milliseconds kAckPoll{10};

class LogstashTransport final : public Transport {
 public:
  LogstashTransport(Network network, LogstashSettings settings, UniqueFd fd)
      : network_(network),
        settings_(std::move(settings)),
        what_(std::string(networkName(network)) + " " + settings_.address),
        fd_(std::move(fd)) {}

  std::string address() const override { return what_; }
  bool connects() const override { return isStream(network_); }

  bool render(const Record& record, Parcel& parcel) override {
    message_.build(record, settings_.name, parcel.bytes);
    return true;
  }

  bool isOpen() const override { return static_cast<bool>(fd_); }

  Result<void> open() override {
    auto fd = dial(network_, settings_.address, settings_.connect_timeout);
    if (!fd) return std::unexpected(fd.error());
    setIoTimeout(fd->get(), settings_.write_timeout);
    fd_ = std::move(*fd);
    written_ = 0;
    return {};
  }

  void send(std::span<Parcel> parcels, std::span<Outcome> outcomes) override {
    // A peer that closed in an orderly way (a restart) would swallow the next write without an
    // error: look before writing, so the lines go to a new connection instead.
    if (isStream(network_) && peerClosed(fd_.get())) {
      return failFrom(0, outcomes, Error{"write " + what_ + ": connection closed by peer", {}});
    }
    for (std::size_t first = 0; first < parcels.size();) {
      std::size_t end = first + 1;
      if (isStream(network_)) {
        std::size_t bytes = parcels[first].bytes.size();
        while (end < parcels.size() && bytes + parcels[end].bytes.size() <= kWriteBytes) {
          bytes += parcels[end++].bytes.size();
        }
      }
      const auto lines = parcels.subspan(first, end - first);
      if (auto written = write(lines); !written) {
        return failFrom(first, outcomes, written.error());
      }
      // Over TCP a line written is in flight until the receiver's TCP has acknowledged its end.
      if (isStream(network_)) {
        std::uint64_t at = written_ - sizeOf(lines);
        for (std::size_t i = first; i < end; ++i) {
          at += parcels[i].bytes.size();
          in_flight_.wrote(at, parcels[i].ticket);
          outcomes[i] = Outcome::queued();
        }
      }
      first = end;
    }
  }

  void poll(const SettleInFlight& settle) override {
    if (in_flight_.empty()) return;
    if (!fd_ || !settleAcknowledged(settle)) {
      return failInFlight(settle, "logstash: cannot read the acknowledgements of " + what_);
    }
    // A receiver gone with lines unacknowledged will never acknowledge them.
    if (!in_flight_.empty() && peerClosed(fd_.get())) {
      failInFlight(settle, "write " + what_ + ": connection closed by peer");
      fd_.reset();
    }
  }

  void settleNow(const SettleInFlight& settle) override { poll(settle); }

  // What the peer acknowledged before the connection went counts; the rest is sent again.
  void close(const SettleInFlight& settle) override {
    if (!in_flight_.empty()) {
      if (fd_) settleAcknowledged(settle);
      failInFlight(settle, "write " + what_ + ": connection closed with lines not acknowledged");
    }
    fd_.reset();
  }

 private:
  static void failFrom(std::size_t first, std::span<Outcome> outcomes, const Error& why) {
    for (std::size_t i = first; i < outcomes.size(); ++i) outcomes[i] = Outcome::retry(why);
  }

  static std::uint64_t sizeOf(std::span<const Parcel> lines) {
    std::uint64_t bytes = 0;
    for (const auto& line : lines) bytes += line.bytes.size();
    return bytes;
  }

  // The acknowledged offset is the bytes written less those the kernel still holds
  // unacknowledged; false when the socket cannot tell.
  bool settleAcknowledged(const SettleInFlight& settle) {
    auto queued = unacknowledgedBytes(fd_.get());
    if (!queued) return false;
    settling_.clear();
    const std::size_t lines =
        in_flight_.takeAcknowledged(written_ - std::min(*queued, written_), settling_);
    settleTaken(lines, settle, Outcome::delivered());
    return true;
  }

  // The tracker hands out no ticket 0 (a record nobody waits for), but the runtime counts every
  // line in flight: those are settled too.
  void settleTaken(std::size_t lines, const SettleInFlight& settle, const Outcome& outcome) {
    for (const std::uint64_t ticket : settling_) settle(ticket, outcome);
    for (std::size_t i = settling_.size(); i < lines; ++i) settle(0, outcome);
  }

  void failInFlight(const SettleInFlight& settle, std::string why) {
    settling_.clear();
    const std::size_t lines = in_flight_.takeAll(settling_);
    settleTaken(lines, settle, Outcome::retry(Error{std::move(why), ErrorKind::Net}));
  }

  Result<void> write(std::span<const Parcel> lines) {
    std::string_view data = lines.front().bytes;
    if (lines.size() > 1) {
      joined_.clear();
      for (const auto& line : lines) joined_ += line.bytes;
      data = joined_;
    }
    auto written = sendAllBy(fd_.get(), data, what_,
                             std::chrono::steady_clock::now() + settings_.write_timeout);
    if (written) written_ += data.size();
    // A failed write may have sent part of a line: the runtime closes the connection after it, so
    // the next line is not glued to it and what was in flight on it is sent again.
    // A refusal that has come back already belongs to this datagram; left pending, it would fail
    // the next one instead.
    if (written && !isStream(network_)) {
      if (const int err = pendingSocketError(fd_.get())) {
        return fail("write " + what_ + ": " + errnoText(err), ErrorKind::Net);
      }
    }
    return written;
  }

  const Network network_;
  const LogstashSettings settings_;
  const std::string what_;  // "tcp 127.0.0.1:5000", for errors
  UniqueFd fd_;
  LogstashMessage message_;  // render()'s
  // The sender's.
  std::string joined_;         // the lines of one write
  std::uint64_t written_ = 0;  // bytes written on this connection
  TcpAckTracker in_flight_;    // lines written and not yet acknowledged by the peer's TCP
  std::vector<std::uint64_t> settling_;
};

}  // namespace

Result<HookPtr> makeLogstashOutput(LogstashSettings settings, OutputEnv env) {
  auto network = parseNetwork(settings.network);
  if (!network) return std::unexpected(network.error());
  if (auto address = splitHostPort(settings.address); !address) {
    return fail("dial " + std::string(networkName(*network)) + " " + settings.address + ": " +
                address.error().message.substr(address.error().message.find(": ") + 2));
  }
  auto fd = dial(*network, settings.address, settings.connect_timeout);
  if (fd) setIoTimeout(fd->get(), settings.write_timeout);
  std::optional<Error> down;
  if (!fd) {
    env.tell(Level::Error, "Unable to connect to logstash",
             {{"address", std::string(networkName(*network)) + " " + settings.address},
              {"error", fd.error()}},
             /*report=*/true);
    down = fd.error();
  }
  RuntimeSettings run{.levels = kPanicToDebug,
                      .capacity = settings.capacity,
                      .when_full = OverflowPolicy::DropNew,
                      .batch_records = 4096,
                      .batch_bytes = 1024 * 1024,
                      .retry = settings.retry,
                      .hold_while_down = settings.hold_while_down,
                      .poll_interval = kAckPoll,
                      .display_name = "Logstash"};
  auto transport = std::make_unique<LogstashTransport>(*network, std::move(settings),
                                                       fd ? std::move(*fd) : UniqueFd());
  return std::make_unique<OutputRuntime>(std::move(transport), std::move(run), std::move(env),
                                         std::move(down));
}

}  // namespace kestrune
