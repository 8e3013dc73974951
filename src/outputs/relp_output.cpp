#include "outputs/relp_output.hpp"

#include <unistd.h>

#include <deque>

#include "outputs/runtime/output_runtime.hpp"
#include "outputs/syslog_priority.hpp"
#include "util/clock.hpp"
#include "util/host_name.hpp"

namespace kestrune {
namespace {

class RelpTransport final : public Transport {
 public:
  RelpTransport(RelpSyslogSettings settings, SyslogOrigin origin, Clock& clock)
      : client_(settings.target),
        builder_(settings.priority, std::move(origin), settings.body,
                 std::move(settings.format_line)),
        clock_(clock) {}

  std::string address() const override { return client_.what(); }
  bool connects() const override { return true; }
  // Only a later send, or the session's close, proves what is in flight.
  bool confirmsOnItsOwn() const override { return false; }

  bool render(const Record& record, Parcel& parcel) override {
    const auto severity = syslogSeverity(record.level);
    if (!severity) return false;
    std::string_view message = builder_.build(record, *severity, clock_.now(), /*local=*/false);
    // The line feed frames a message on a plain stream; RELP frames it by its length.
    message.remove_suffix(1);
    parcel.bytes.assign(message);
    return true;
  }

  bool isOpen() const override { return client_.connected(); }

  // The new session knows nothing of the old one: what that left unproven goes first.
  Result<void> open() override {
    if (auto connected = client_.connect(); !connected) return connected;
    for (const Unproven& record : unproven_) {
      if (auto sent = client_.send(record.message); !sent) return sent;
    }
    return {};
  }

  void send(std::span<Parcel> parcels, std::span<Outcome> outcomes) override {
    for (std::size_t i = 0; i < parcels.size(); ++i) {
      if (auto sent = client_.send(parcels[i].bytes); !sent) {
        for (std::size_t j = i; j < parcels.size(); ++j) outcomes[j] = Outcome::retry(sent.error());
        return;
      }
      unproven_.push_back({parcels[i].ticket, takeSpare()});
      unproven_.back().message.assign(parcels[i].bytes);
      outcomes[i] = Outcome::queued();
    }
  }

  // A send admitted by the window proves all but the last `window` messages of the session.
  void poll(const SettleInFlight& settle) override {
    const auto window = static_cast<std::size_t>(client_.window());
    while (unproven_.size() > window) settleFront(settle);
  }

  void settleNow(const SettleInFlight& settle) override {
    if (unproven_.empty() || !client_.closeInOrder()) return;
    while (!unproven_.empty()) settleFront(settle);
  }

  // What the broken session left unproven stays, to go first on the next one.
  void close(const SettleInFlight&) override {}

 private:
  struct Unproven {
    std::uint64_t ticket;
    std::string message;
  };

  void settleFront(const SettleInFlight& settle) {
    settle(unproven_.front().ticket, Outcome::delivered());
    spare_ = std::move(unproven_.front().message);
    unproven_.pop_front();
  }
  // The text of the record settled last is reused: no allocation per record once warm.
  std::string takeSpare() { return std::move(spare_); }

  RelpClient client_;
  SyslogMessageBuilder builder_;  // render()'s
  Clock& clock_;
  std::deque<Unproven> unproven_;  // sent, not yet known acknowledged: at most the window
  std::string spare_;
};

}  // namespace

Result<HookPtr> makeRelpSyslogOutput(RelpSyslogSettings settings, OutputEnv env) {
  SyslogOrigin origin;
  origin.tag = std::move(settings.tag);
  origin.pid = static_cast<int>(::getpid());
  // Not connected yet, so there is no local address to stand in for a missing host name.
  origin.host = hostName().value_or("localhost");
  RuntimeSettings run;
  run.levels = kAllLevels;
  run.batch_records = 64;
  run.retry = settings.retry;
  auto transport =
      std::make_unique<RelpTransport>(std::move(settings), std::move(origin), env.clockRef());
  return std::make_unique<OutputRuntime>(std::move(transport), std::move(run), std::move(env));
}

}  // namespace kestrune
