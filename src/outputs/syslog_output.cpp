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
               std::move(settings.format_line)) {}

Outcome SyslogOutput::fire(const Record& record) {
  const auto severity = syslogSeverity(record.level);
  if (!severity) return Outcome::delivered();
  std::lock_guard lock(mutex_);
  if (!backoff_.due()) {
    bump(counters_.failed);
    backoff_.failedWhileWaiting();
    return Outcome::retry(backoff_.lastError());
  }
  auto written =
      writer_.write(builder_.build(record, *severity, env_.clockRef().now(), writer_.local()));
  bump(written ? counters_.sent : counters_.failed);
  if (!written) {
    backoff_.failed(written.error());
    return Outcome::retry(std::move(written.error()));
  }
  backoff_.succeeded();
  return Outcome::delivered();
}

// Nothing is held back; at a stop the connection ends in good order (a TLS close_notify), while
// the flushes a cycle makes to let queued outputs drain leave it open.
bool SyslogOutput::flush(std::chrono::milliseconds) {
  if (!env_.isStopping()) return true;
  std::lock_guard lock(mutex_);
  writer_.close();
  return true;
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
