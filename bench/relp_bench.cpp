// Records per second through a logger with the syslog output attached, to a real rsyslogd on
// loopback: over RELP (each message acknowledged, librelp's window of unanswered messages as set)
// beside plain TCP (no acknowledgement). rsyslogd writes every message to a file, as in the tests.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <memory>
#include <string>

#include "log/logger.hpp"
#include "outputs/relp_output.hpp"
#include "outputs/syslog_output.hpp"
#include "outputs/syslog_priority.hpp"
#include "syslog_rsyslog.hpp"

namespace kestrune {
namespace {

// One rsyslogd for the whole program: starting it costs more than a benchmark run.
testing::Rsyslog& server() {
  static testing::Rsyslog rsyslog(testing::Rsyslog::Tcp::Plain, testing::Rsyslog::Relp::On);
  return rsyslog;
}

Fields eventFields() {
  Fields f;
  f.set("id", std::string("https://console.quillon.cloud/events/view/6f1c2a9e-100042"));
  f.set("severity", std::int64_t{7});
  f.set("source", std::string("wifi"));
  f.set("identifier", std::string("ROGUE_AP_ASSOCIATION"));
  f.set("detail", std::string("Client 3a:1f:09:4c:be:22 associated with an unauthorized access "
                              "point | policy=3"));
  f.set("timestamp", std::string("2021-06-01T12:15:05.123456+02:00"));
  f.set("managed", false);
  for (int i = static_cast<int>(f.size()); i < 45; ++i) {
    f.set("field_" + std::to_string(i), std::string("value-") + std::to_string(i * 7919));
  }
  return f;
}

void run(benchmark::State& state, Result<HookPtr> hook, Logger& log) {
  if (!hook) {
    state.SkipWithError(hook.error().message.c_str());
    return;
  }
  log.addHook(std::move(*hook));
  Fields fields = eventFields();
  std::string message = "Unauthorized association detected at site 17";
  for (auto _ : state) {
    log.logLent(Level::Info, message, fields);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RsyslogRelpRecords(benchmark::State& state) {
  if (!server().problem().empty()) {
    state.SkipWithError(server().problem().c_str());
    return;
  }
  Logger log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  log.setTextFormat(TextSettings::eventLog());
  RelpSyslogSettings settings;
  settings.target.host = "127.0.0.1";
  settings.target.port = std::to_string(server().relpPort());
  settings.target.window = static_cast<int>(state.range(0));
  settings.priority = toPriority("LOG_LOCAL5");
  settings.tag = "/usr/local/bin/kestrune";
  run(state, makeRelpSyslogOutput(std::move(settings), OutputEnv{.name = "syslog"}), log);
}

void BM_RsyslogTcpRecords(benchmark::State& state) {
  if (!server().problem().empty()) {
    state.SkipWithError(server().problem().c_str());
    return;
  }
  Logger log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  log.setTextFormat(TextSettings::eventLog());
  SyslogSettings settings;
  settings.target.network = "tcp";
  settings.target.address = "127.0.0.1:" + std::to_string(server().tcpPort());
  settings.priority = toPriority("LOG_LOCAL5");
  settings.tag = "/usr/local/bin/kestrune";
  run(state, makeSyslogOutput(std::move(settings), OutputEnv{.name = "syslog"}), log);
}

// Records per second by window: 2 was the first setting; RelpTarget{}.window is what ships.
BENCHMARK(BM_RsyslogRelpRecords)->Arg(2)->Arg(32)->Arg(128)->Arg(512)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RsyslogTcpRecords)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace kestrune
