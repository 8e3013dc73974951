#include "outputs/syslog_output.hpp"

#include <unistd.h>

#include <thread>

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
      backoff_(env_, syslogAddress(settings.target), RetryPolicy{}),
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
  if (!batched_) return writeNow(message);
  // While the server is down records fail at once until the next attempt is due; then each is
  // its own attempt, so the first one the server takes again ends the wait.
  if (backoff_.down() && !backoff_.due()) return writeNow(message);
  if (held_ends_.empty()) held_since_ = clock.monotonic();
  appendFramed(held_, message, framing_);
  held_ends_.push_back(held_.size());
  held_tickets_.push_back(record.ticket);
  if (!backoff_.down() && held_.size() < kHeldBytes &&
      clock.monotonic() - held_since_ < kHeldTime) {
    return Outcome::queued();
  }
  // The record in hand is answered by fire() when the write fails; once written, it is in
  // flight like the others.
  auto sent = writeHeld(/*answered=*/1);
  if (!sent) return Outcome::retry(std::move(sent.error()));
  return Outcome::queued();
}

Outcome SyslogOutput::writeNow(std::string_view message) {
  if (!backoff_.due()) {
    bump(counters_.failed);
    backoff_.failedWhileDown(1);
    return Outcome::retry(backoff_.lastError());
  }
  auto written = writer_.write(framed(message));
  bump(written ? counters_.sent : counters_.failed);
  if (!written) {
    backoff_.failed(written.error());
    return Outcome::retry(std::move(written.error()));
  }
  backoff_.succeeded();
  return Outcome::delivered();
}

Result<void> SyslogOutput::writeHeld(std::size_t answered) {
  if (held_ends_.empty()) return {};
  // Looked at before each write, which may end the connection: what its peer acknowledged counts.
  settleAcknowledged();
  auto written = writer_.write(held_);
  // A write that had to open a new connection (or failed and closed it) leaves the records in
  // flight on the old one without an answer: the peer may or may not have them.
  if (writer_.connection() != in_flight_connection_) {
    failInFlight(written ? Error{"syslog: connection replaced before the server acknowledged",
                                 ErrorKind::Net}
                         : written.error());
    in_flight_connection_ = writer_.connection();
  }
  if (written) {
    // On plain TCP each record ends where its bytes end; over TLS the socket carries records of
    // its own, so each record counts as ending where the whole write ended.
    const std::uint64_t end = writer_.streamOffset();
    const bool exact = !writer_.tls();
    for (std::size_t i = 0; i < held_ends_.size(); ++i) {
      in_flight_.wrote(exact ? end - (held_.size() - held_ends_[i]) : end, held_tickets_[i]);
    }
  } else {
    const std::size_t records = held_ends_.size();
    bump(counters_.failed, records);
    settling_.clear();
    for (std::size_t i = 0; i + answered < records; ++i) {
      if (held_tickets_[i] != 0) settling_.push_back(held_tickets_[i]);
      // Each record lost is told once; the one fire() answers is told by the logger.
      env_.tellHookFailure(written.error().message);
    }
    env_.settle(settling_, Outcome::retry(written.error()));
  }
  held_tickets_.clear();
  held_ends_.clear();
  held_.clear();
  // One outsized record must not keep its room for the rest of the run.
  if (held_.capacity() > 4 * kHeldBytes) held_.shrink_to_fit();
  if (!written) {
    backoff_.failed(written.error());
    return std::unexpected(std::move(written.error()));
  }
  // What this write put in flight is looked at by the next write, sendHeld() and flush(): one
  // look (a system call) per write.
  backoff_.succeeded();
  return {};
}

void SyslogOutput::settleAcknowledged() {
  if (in_flight_.empty()) return;
  auto acknowledged = writer_.acknowledgedOffset();
  if (!acknowledged) {
    failInFlight(acknowledged.error());
    writer_.close();
    in_flight_connection_ = writer_.connection();
    return;
  }
  settling_.clear();
  bump(counters_.sent, in_flight_.takeAcknowledged(*acknowledged, settling_));
  env_.settle(settling_, Outcome::delivered());
}

void SyslogOutput::failInFlight(const Error& why) {
  if (in_flight_.empty()) return;
  settling_.clear();
  const std::size_t records = in_flight_.takeAll(settling_);
  bump(counters_.failed, records);
  env_.tell(Level::Error, "Syslog records written but not acknowledged by the server",
            {{"records", static_cast<std::int64_t>(records)}, {"error", why}});
  env_.settle(settling_, Outcome::retry(why));
}

Result<void> SyslogOutput::sendHeld() {
  std::lock_guard lock(mutex_);
  auto sent = writeHeld();
  settleAcknowledged();
  return sent;
}

// What is held goes out, then the records in flight are waited for until the server's TCP has
// acknowledged them, the connection has failed, or the limit has passed. At a stop the connection
// then ends in good order (a TLS close_notify), while the flushes a cycle makes to let queued
// outputs drain leave it open.
bool SyslogOutput::flush(std::chrono::milliseconds limit) {
  // The acknowledgements are a network event: waited for in real time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  bool sent = writeHeld().has_value();
  for (;;) {
    settleAcknowledged();
    if (in_flight_.empty()) break;
    if (writer_.peerGone()) {
      failInFlight(
          Error{"syslog: connection closed by the server before it acknowledged", ErrorKind::Net});
      writer_.close();
      in_flight_connection_ = writer_.connection();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    lock.unlock();
    std::this_thread::sleep_for(kAckPoll);
    lock.lock();
  }
  if (!in_flight_.empty()) sent = false;
  if (env_.isStopping()) {
    failInFlight(Error{"syslog: stopped before the server acknowledged", ErrorKind::Net});
    writer_.close();
    in_flight_connection_ = writer_.connection();
  }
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
