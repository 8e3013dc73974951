#include "outputs/syslog_output.hpp"

#include <unistd.h>

#include "outputs/syslog_priority.hpp"
#include "util/clock.hpp"
#include "util/host_name.hpp"
#include "util/local_zone.hpp"
#include "util/net.hpp"

namespace kestrune {
namespace {

// How the server is named in what the output says: "tcp 127.0.0.1:514", "tls ...", "local".
std::string syslogAddress(const SyslogTarget& target) {
  if (target.tls) return "tls " + target.address;
  if (target.network.empty()) return "local";
  return target.network + " " + target.address;
}

// Settings no later attempt can mend fail at start; a server that is away does not.
Result<void> checkTarget(const SyslogTarget& target) {
  if (target.network.empty() && !target.tls) return {};
  if (!target.tls) {
    if (auto network = parseNetwork(target.network); !network) {
      return std::unexpected(network.error());
    }
  }
  if (auto split = splitHostPort(target.address); !split) {
    return fail("dial " + (target.tls ? std::string("tcp") : target.network) + " " +
                target.address + ": " +
                split.error().message.substr(split.error().message.find(": ") + 2));
  }
  return {};
}

}  // namespace

SyslogOutput::SyslogOutput(SyslogWriter writer, SyslogSettings settings, SyslogOrigin origin,
                           OutputEnv env)
    : writer_(std::move(writer)),
      env_(std::move(env)),
      counters_(env_.countersRef()),
      backoff_(env_, syslogAddress(settings.target)),
      builder_(settings.priority, std::move(origin), settings.body,
               std::move(settings.format_line)),
      batched_(writer_.stream()),
      framing_(batched_ ? settings.framing : SyslogFraming::Lf) {}

std::string_view SyslogOutput::framed(std::string_view message) {
  if (framing_ == SyslogFraming::Lf) return message;
  framed_.clear();
  appendFramed(framed_, message, framing_);
  return framed_;
}

Outcome SyslogOutput::fire(const Record& record) {
  const auto severity = syslogSeverity(record.level);
  if (!severity) return Outcome::delivered();
  std::lock_guard lock(mutex_);
  Clock& clock = env_.clockRef();
  const auto message = builder_.build(record, *severity, clock.now(), writer_.local());
  // While the server is down each record is its own attempt, so the first one it takes again
  // ends the wait; the rest are held and written many at a time.
  if (!batched_ || backoff_.down()) return writeNow(framed(message));
  if (held_records_ == 0) held_since_ = clock.monotonic();
  appendFramed(held_, message, framing_);
  ++held_records_;
  if (held_.size() < kHeldBytes && clock.monotonic() - held_since_ < kHeldTime) {
    if (record.ticket != 0) held_tickets_.push_back(record.ticket);
    return Outcome::queued();
  }
  // The record in hand is answered by fire(); the ones held before it are settled.
  auto sent = writeHeld(/*answered=*/1);
  if (!sent) return Outcome::retry(std::move(sent.error()));
  return Outcome::delivered();
}

Outcome SyslogOutput::writeNow(std::string_view message) {
  if (!backoff_.due()) {
    bump(counters_.failed);
    backoff_.failedWhileWaiting();
    return Outcome::retry(backoff_.lastError());
  }
  auto written = writer_.write(message);
  bump(written ? counters_.sent : counters_.failed);
  if (!written) {
    backoff_.failed(written.error());
    return Outcome::retry(std::move(written.error()));
  }
  backoff_.succeeded();
  return Outcome::delivered();
}

Result<void> SyslogOutput::writeHeld(std::size_t answered) {
  if (held_records_ == 0) return {};
  auto written = writer_.write(held_);
  bump(written ? counters_.sent : counters_.failed, held_records_);
  const Outcome outcome = written ? Outcome::delivered() : Outcome::retry(written.error());
  env_.settle(held_tickets_, outcome);
  // Each record lost is told once; the one fire() answers is told by the logger.
  for (std::size_t i = answered; !written && i < held_records_; ++i) {
    env_.tellHookFailure(written.error().message);
  }
  held_tickets_.clear();
  held_records_ = 0;
  held_.clear();
  // One outsized record must not keep its room for the rest of the run.
  if (held_.capacity() > 4 * kHeldBytes) held_.shrink_to_fit();
  if (!written) {
    backoff_.failed(written.error());
    return std::unexpected(std::move(written.error()));
  }
  backoff_.succeeded();
  return {};
}

Result<void> SyslogOutput::sendHeld() {
  std::lock_guard lock(mutex_);
  return writeHeld();
}

// What is held goes out; at a stop the connection then ends in good order (a TLS close_notify),
// while the flushes a cycle makes to let queued outputs drain leave it open.
bool SyslogOutput::flush(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  const bool sent = writeHeld().has_value();
  if (env_.isStopping()) writer_.close();
  return sent;
}

Result<HookPtr> makeSyslogOutput(SyslogSettings settings, OutputEnv env) {
  if (auto usable = checkTarget(settings.target); !usable) return std::unexpected(usable.error());
  const std::string address = syslogAddress(settings.target);
  SyslogWriter writer(settings.target);
  auto connected = writer.connect();
  SyslogOrigin origin;
  origin.tag = std::move(settings.tag);
  origin.pid = static_cast<int>(::getpid());
  if (auto host = hostName()) {
    origin.host = std::move(*host);
  } else {
    origin.host = connected ? writer.localAddress() : "localhost";
  }
  if (!connected) {
    env.tell(Level::Error, "Unable to connect to syslog daemon",
             {{"address", address}, {"error", connected.error()}}, /*report=*/true);
  }
  auto output = std::make_unique<SyslogOutput>(std::move(writer), std::move(settings),
                                               std::move(origin), std::move(env));
  if (!connected) output->downAtStart(connected.error());
  return output;
}

}  // namespace kestrune
