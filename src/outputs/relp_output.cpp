#include "outputs/relp_output.hpp"

#include <unistd.h>

#include <algorithm>

#include "outputs/syslog_priority.hpp"
#include "util/clock.hpp"
#include "util/host_name.hpp"
#include "util/local_zone.hpp"
#include "util/net.hpp"

namespace kestrune {
namespace {

constexpr std::chrono::seconds kFirstBackoff{1};
constexpr std::chrono::seconds kLongestBackoff{60};

}  // namespace

RelpSyslogOutput::RelpSyslogOutput(RelpSyslogSettings settings, SyslogOrigin origin, OutputEnv env)
    : settings_(std::move(settings)),
      origin_(std::move(origin)),
      env_(std::move(env)),
      counters_(env_.countersRef()),
      client_(settings_.target) {}

TimeValue RelpSyslogOutput::headerTime() {
  TimeValue now = env_.clockRef().now();
  if (now.unix_seconds != zone_second_) {
    zone_second_ = now.unix_seconds;
    zone_offset_ = static_cast<std::int16_t>(localZoneAt(now.unix_seconds).offset_minutes);
  }
  now.zone = ZoneKind::Fixed;
  now.offset_minutes = zone_offset_;
  return now;
}

void RelpSyslogOutput::buildMessage(const Record& record, int severity) {
  std::string_view line = record.line;
  if (line.empty()) {  // handed over directly rather than by the logger
    if (settings_.format_line) settings_.format_line(record, line_);
    line = line_;
  }
  if (line.empty() || line.back() != '\n') {
    if (line.data() != line_.data()) line_.assign(line);
    line_.push_back('\n');
    line = line_;
  }
  message_.clear();
  appendNetworkMessage(message_, messagePriority(settings_.priority, severity), headerTime(),
                       origin_, line);
  // The line feed frames a message on a plain stream; RELP frames it by its length.
  message_.pop_back();
}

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
  buildMessage(record, *severity);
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
