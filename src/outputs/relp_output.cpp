#include "outputs/relp_output.hpp"

#include <unistd.h>

#include <algorithm>

#include "outputs/syslog_priority.hpp"
#include "util/clock.hpp"
#include "util/host_name.hpp"
#include "util/net.hpp"

namespace kestrune {
namespace {

constexpr std::chrono::seconds kFirstBackoff{1};
constexpr std::chrono::seconds kLongestBackoff{60};

}  // namespace

RelpSyslogOutput::RelpSyslogOutput(RelpSyslogSettings settings, SyslogOrigin origin, OutputEnv env)
    : env_(std::move(env)),
      counters_(env_.countersRef()),
      client_(settings.target),
      builder_(settings.priority, std::move(origin), settings.body,
               std::move(settings.format_line)) {}

Result<void> RelpSyslogOutput::ensureConnected() {
  if (client_.connected()) return {};
  Clock& clock = env_.clockRef();
  if (clock.monotonic() < next_attempt_) {
    return fail("write " + client_.what() + ": not connected, waiting before the next attempt",
                ErrorKind::Net);
  }
  auto connected = client_.connect();
  if (connected) {
    if (down_told_) env_.tell(Level::Info, "Syslog RELP connection restored", {});
    down_told_ = false;
    backoff_ = std::chrono::seconds{0};
    return {};
  }
  backoff_ =
      std::min(backoff_ == std::chrono::seconds{0} ? kFirstBackoff : backoff_ * 2, kLongestBackoff);
  next_attempt_ = clock.monotonic() + backoff_;
  if (!down_told_) {
    Fields fields;
    fields.set("error", connected.error().message);
    env_.tell(Level::Error, "Syslog RELP connection failed, retrying with backoff",
              std::move(fields));
    down_told_ = true;
  }
  return connected;
}

Result<void> RelpSyslogOutput::resendUnproven() {
  for (const Unproven& record : unproven_) {
    if (auto sent = client_.send(record.message); !sent) return sent;
  }
  return {};
}

Result<void> RelpSyslogOutput::sendWithOneReconnect() {
  // A session the server closed shows only on the next send: one new session, one more send.
  Result<void> sent;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!client_.connected()) {
      if (auto ready = ensureConnected(); !ready) return ready;
      // The new session knows nothing of the old one: what that left unproven goes first.
      if (sent = resendUnproven(); !sent) continue;
    }
    if (sent = client_.send(message_); sent) return sent;
  }
  return sent;
}

void RelpSyslogOutput::settleProven() {
  const auto window = static_cast<std::size_t>(client_.window());
  while (unproven_.size() > window) {
    bump(counters_.sent);
    if (const auto ticket = unproven_.front().ticket; ticket != 0) {
      env_.settle(ticket, Outcome::delivered());
    }
    spare_ = std::move(unproven_.front().message);
    unproven_.pop_front();
  }
}

Outcome RelpSyslogOutput::fire(const Record& record) {
  const auto severity = syslogSeverity(record.level);
  if (!severity) return Outcome::delivered();
  std::lock_guard lock(mutex_);
  message_ = builder_.build(record, *severity, env_.clockRef().now(), /*local=*/false);
  // The line feed frames a message on a plain stream; RELP frames it by its length.
  message_.remove_suffix(1);
  if (auto sent = sendWithOneReconnect(); !sent) {
    bump(counters_.failed);
    return Outcome::retry(std::move(sent.error()));
  }
  // The text of the record settled last is reused: no allocation per record once warm.
  unproven_.push_back({record.ticket, std::move(spare_)});
  unproven_.back().message.assign(message_);
  settleProven();
  return Outcome::queued();
}

// The last records of a burst are proven only by later ones, or by closing the session in
// order: the close is answered after every message before it. The next record opens a new one.
bool RelpSyslogOutput::flush(std::chrono::milliseconds /*limit*/) {
  std::lock_guard lock(mutex_);
  if (unproven_.empty()) return true;
  if (!client_.closeInOrder()) return false;
  while (!unproven_.empty()) {
    bump(counters_.sent);
    if (const auto ticket = unproven_.front().ticket; ticket != 0) {
      env_.settle(ticket, Outcome::delivered());
    }
    unproven_.pop_front();
  }
  return true;
}

Result<HookPtr> makeRelpSyslogOutput(RelpSyslogSettings settings, OutputEnv env) {
  SyslogOrigin origin;
  origin.tag = std::move(settings.tag);
  origin.pid = static_cast<int>(::getpid());
  // Not connected yet, so there is no local address to stand in for a missing host name.
  origin.host = hostName().value_or("localhost");
  return std::make_unique<RelpSyslogOutput>(std::move(settings), std::move(origin), std::move(env));
}

}  // namespace kestrune
