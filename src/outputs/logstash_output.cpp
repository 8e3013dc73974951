#include "outputs/logstash_output.hpp"

#include <utility>

#include "outputs/logstash_message.hpp"
#include "outputs/runtime/output_runtime.hpp"
#include "util/errno_text.hpp"
#include "util/net.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

// The most bytes one write carries over TCP.
constexpr std::size_t kWriteBytes = 64 * 1024;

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
      if (auto written = write(parcels.subspan(first, end - first)); !written) {
        return failFrom(first, outcomes, written.error());
      }
      first = end;
    }
  }

  void close(const SettleInFlight&) override { fd_.reset(); }

 private:
  static void failFrom(std::size_t first, std::span<Outcome> outcomes, const Error& why) {
    for (std::size_t i = first; i < outcomes.size(); ++i) outcomes[i] = Outcome::retry(why);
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
    // A write that ran out of time may have sent part of a line; the next line must not be glued
    // to it.
    if (!written && written.error().kind == ErrorKind::NetTemporary && isStream(network_)) {
      fd_.reset();
    }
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
  std::string joined_;       // the sender's: the lines of one write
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
                      .display_name = "Logstash"};
  auto transport = std::make_unique<LogstashTransport>(*network, std::move(settings),
                                                       fd ? std::move(*fd) : UniqueFd());
  return std::make_unique<OutputRuntime>(std::move(transport), std::move(run), std::move(env),
                                         std::move(down));
}

}  // namespace kestrune
