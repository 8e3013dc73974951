#include "setup/output_setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "config/duration.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "outputs/gelf_output.hpp"
#include "outputs/kafka_output.hpp"
#include "outputs/logstash_output.hpp"
#include "outputs/relp_output.hpp"
#include "outputs/slack_hook.hpp"
#include "outputs/splunk_output.hpp"
#include "outputs/syslog_output.hpp"
#include "outputs/syslog_priority.hpp"
#include "report/error_reporter.hpp"
#include "run/delivery_ledger.hpp"
#include "run/signals.hpp"
#include "util/append_int.hpp"
#include "util/host_name.hpp"
#include "util/process_info.hpp"

namespace kestrune {
namespace {

std::string serverAddress(const Store& store, std::string_view output) {
  // An IPv6 address must come in brackets: the server is used as written.
  std::string address = store.getString(std::string(output) + ".server") + ":";
  appendInt(address, store.getInt(std::string(output) + ".port"));
  return address;
}

bool cefMode(const Store& store) { return store.getString("syslog.format") == "cef"; }

// The program's name without its folders: syslog receivers refuse "/" in a program name.
std::string programBaseName() {
  const std::string& name = programName();
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// syslog.proto "relp": acknowledged delivery through librelp, TLS with syslog.cert as its CA file.
Result<HookPtr> setupRelpSyslog(const Store& store, OutputEnv env) {
  RelpSyslogSettings settings;
  settings.target.host = store.getString("syslog.server");
  settings.target.port = std::to_string(store.getInt("syslog.port"));
  settings.target.ca_file = store.getString("syslog.cert");
  // The session opens later; a CA file that cannot serve is a set-up failure, as over TCP.
  if (!settings.target.ca_file.empty()) {
    if (auto trust = TlsTrust::fromPemFile(settings.target.ca_file); !trust) {
      return std::unexpected(trust.error());
    }
  }
  settings.priority = toPriority(store.getString("syslog.facility"));
  settings.tag = programBaseName();
  if (cefMode(store)) settings.body = SyslogBody::Message;
  settings.format_line = [](const Record& record, std::string& out) {
    EventLog().formatLine(record, out);
  };
  return makeRelpSyslogOutput(std::move(settings), std::move(env));
}

// The syslog.* keys; the trusted roots of syslog.cert when set. The tag is the program's name.
Result<HookPtr> setupSyslog(const Store& store, OutputEnv env) {
  if (store.getString("syslog.proto") == "relp") return setupRelpSyslog(store, std::move(env));
  SyslogSettings settings;
  settings.target.address = serverAddress(store, "syslog");
  settings.target.network = store.getString("syslog.proto");
  settings.priority = toPriority(store.getString("syslog.facility"));
  auto framing = parseSyslogFraming(store.getString("syslog.framing"));
  if (!framing) return std::unexpected(framing.error());
  settings.framing = *framing;
  if (const std::string cert = store.getString("syslog.cert"); !cert.empty()) {
    auto trust = TlsTrust::fromPemFile(cert);
    if (!trust) return std::unexpected(trust.error());
    settings.target.tls = std::make_shared<const TlsTrust>(std::move(*trust));
  }
  settings.tag = programBaseName();
  if (cefMode(store)) settings.body = SyslogBody::Message;
  settings.format_line = [](const Record& record, std::string& out) {
    EventLog().formatLine(record, out);
  };
  return makeSyslogOutput(std::move(settings), std::move(env));
}

Result<HookPtr> setupGraylog(const Store& store, OutputEnv env) {
  GelfSettings settings;
  settings.address = serverAddress(store, "graylog");
  settings.extra.set("vendor", std::string("Quillon"));
  return makeGelfOutput(std::move(settings), std::move(env));
}

Result<HookPtr> setupLogstash(const Store& store, OutputEnv env) {
  LogstashSettings settings;
  settings.address = serverAddress(store, "logstash");
  settings.network = store.getString("logstash.proto");
  settings.name = store.getString("logstash.name");
  settings.hold_while_down = store.getString("delivery") != "at-least-once";
  return makeLogstashOutput(std::move(settings), std::move(env));
}

Result<HookPtr> setupSlackHook(const Store& store, OutputEnv env) {
  return makeSlackHookOutput({.webhook = store.getString("slack.webhook"),
                              .channel = store.getString("slack.channel"),
                              .emoji = store.getString("slack.emoji")},
                             std::move(env));
}

// Whatever output_format said, the event log writes JSON lines once the Slack hook is attached.
void announceSlackHook() {
  EventLog().setJsonFormat();
  EventLog().debug("Quillon kestrune loaded");
}

Result<HookPtr> setupSplunk(const Store& store, OutputEnv env) {
  SplunkSettings settings;
  settings.url = store.getString("splunk.url");
  settings.token = store.getString("splunk.token");
  settings.envelope.host = hostName().value_or("");
  settings.envelope.source = store.getString("splunk.source");
  settings.envelope.sourcetype = store.getString("splunk.sourcetype");
  settings.envelope.index = store.getString("splunk.index");
  settings.timeout = splunkExchangeLimit(store);
  settings.ack_timeout = splunkAckTimeout(store);
  return makeSplunkOutput(std::move(settings), std::move(env));
}

// The kafka.* keys; kafka.properties is a table of librdkafka properties, read from the file.
Result<HookPtr> setupKafka(const Store& store, OutputEnv env) {
  KafkaSettings settings;
  settings.brokers = store.getString("kafka.brokers");
  settings.topic = store.getString("kafka.topic");
  settings.client_id = store.getString("kafka.client_id");
  if (settings.client_id.empty()) {
    settings.client_id = programName();
    if (auto host = hostName(); host && !host->empty()) settings.client_id += "-" + *host;
  }
  settings.compression = store.getString("kafka.compression");
  settings.tls = store.getBool("kafka.tls");
  settings.ca_file = store.getString("kafka.ca_file");
  settings.cert_file = store.getString("kafka.cert_file");
  settings.key_file = store.getString("kafka.key_file");
  settings.sasl_mechanism = store.getString("kafka.sasl_mechanism");
  settings.user = store.getString("kafka.user");
  settings.password = store.getString("kafka.password");
  constexpr std::string_view kProperties = "kafka.properties.";
  for (const auto& key : store.fileKeys()) {
    if (key.starts_with(kProperties)) {
      settings.properties.emplace_back(key.substr(kProperties.size()), store.getString(key));
    }
  }
  return makeKafkaOutput(std::move(settings), std::move(env));
}

// Attachment order is part of the behaviour (outputs see records in this order): syslog, Graylog,
// Logstash, Slack, Splunk, Kafka. Each output adds its row here, in its place.
constexpr std::array kBlocks{
    OutputBlock{.name = "syslog",
                .enabling_key = "syslog.server",
                .announcement = "Configuring Syslog hook",
                .setup = setupSyslog,
                .on_failure = OnSetupFailure::ReportAndContinue,
                .failure_message = "Unable to connect to syslog daemon",
                .failure_reason = true},
    OutputBlock{.name = "graylog",
                .enabling_key = "graylog.server",
                .announcement = "Configuring Graylog hook",
                .setup = setupGraylog,
                .flush_at_end = true,
                .setup_notices_on_event_log = true},
    OutputBlock{.name = "logstash",
                .enabling_key = "logstash.server",
                .announcement = "Configuring Logstash hook",
                .setup = setupLogstash,
                .on_failure = OnSetupFailure::EndProcess},
    OutputBlock{.name = "slack",
                .enabling_key = "slack.webhook",
                .announcement = "Configuring Slack hook",
                .setup = setupSlackHook,
                .after_attach = announceSlackHook},
    OutputBlock{.name = "splunk",
                .enabling_key = "splunk.url",
                .announcement = "Configuring Splunk hook",
                .setup = setupSplunk,
                .flush_at_end = true},
    OutputBlock{.name = "kafka",
                .enabling_key = "kafka.brokers",
                .announcement = "Configuring Kafka hook",
                .setup = setupKafka,
                .on_failure = OnSetupFailure::EndProcess},
};

// A receiver that never drains must not hold start-up for ever.
constexpr std::chrono::seconds kFinishDrainLimit{30};

// Set on the set-up thread while an output whose block asks for it is being made: what the output
// says then belongs to the event log's start-up (Graylog's "Can't create Gelf logger").
thread_local bool t_setup_notices_on_event_log = false;

void writeLine(int fd, std::string line) {
  line.push_back('\n');
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Where an output's notices go. A sender thread's line goes straight to standard output, since
// the loggers' locks may be held by the thread that waits on it, and a held record's loss to
// standard error, as the logger tells a failed fire(); records go to the application
// log (the event log while the output is being made). A notice that asks for it is reported too.
void writeNotice(OutputNotice notice) {
  if (notice.report) {
    const FieldValue* error = notice.fields.find("error");
    const auto* as_error = error ? std::get_if<Error>(error) : nullptr;
    reporter().capture(as_error ? *as_error : Error{notice.message, {}});
  }
  if (notice.style == NoticeStyle::Line) return writeLine(STDOUT_FILENO, std::move(notice.message));
  if (notice.style == NoticeStyle::HookFailure) {
    return writeLine(STDERR_FILENO, "Failed to fire hook: " + notice.message);
  }
  Logger& log = t_setup_notices_on_event_log ? EventLog() : AppLogger();
  log.log(notice.level, std::move(notice.message), std::move(notice.fields));
}

// Outside CEF mode the loop hands events to Slack instead of the event log, so every other output
// is left with the event log's other records: an operator who set both would otherwise find
// their SIEM silent without a word.
void warnEventsGoToSlackOnly(const Store& store, const std::vector<std::string_view>& attached) {
  if (cefMode(store) || std::ranges::find(attached, "slack") == attached.end()) return;
  std::string others;
  for (const std::string_view name : attached) {
    if (name == "slack") continue;
    if (!others.empty()) others += ", ";
    others += name;
  }
  if (others.empty()) return;
  AppLogger().warning(
      "Events go to Slack only while slack.webhook is set outside CEF mode",
      {{"outputs", std::move(others)},
       {"still_receive", std::string("the event log's error records (sign-in, token refresh, "
                                     "event list) as JSON lines")}});
}

}  // namespace

std::chrono::milliseconds splunkExchangeLimit(const Store& store) {
  const auto limit =
      waitFromSetting(store.getDurationSetting("splunk.timeout"), std::chrono::seconds(1));
  // A limit of zero means none to the transfer: a hung collector would hold its output for ever.
  if (limit >= std::chrono::milliseconds(1)) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  }
  const auto fallback = SplunkSettings{}.timeout;
  AppLogger().warning("splunk.timeout is not a positive duration; the limit is " +
                      std::to_string(fallback.count() / 1000) + "s");
  return fallback;
}

std::chrono::milliseconds splunkAckTimeout(const Store& store) {
  const auto limit =
      waitFromSetting(store.getDurationSetting("splunk.ack_timeout"), std::chrono::seconds(1));
  if (limit >= std::chrono::seconds(1)) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  }
  const auto fallback = SplunkSettings{}.ack_timeout;
  AppLogger().warning("splunk.ack_timeout is under one second; the limit is " +
                      std::to_string(fallback.count() / 1000) + "s");
  return fallback;
}

std::span<const OutputBlock> outputBlocks() { return kBlocks; }

OutputEnv outputEnv(std::string_view name) {
  OutputEnv env;
  env.name = std::string(name);
  env.counters = &outputCounters(name);
  env.notice = writeNotice;
  env.settled = [output = env.name](std::span<const std::uint64_t> tickets,
                                    const Outcome& outcome) {
    deliveryLedger().settled(output, tickets, outcome);
  };
  env.stopping = [] { return stopRequested(); };
  return env;
}

void attachOutputs(std::span<const OutputBlock> blocks, OutputSetupContext& context) {
  const Store& store = config();
  std::vector<std::string_view> attached;
  for (const auto& block : blocks) {
    if (store.getString(block.enabling_key).empty()) continue;
    AppLogger().info(std::string(block.announcement));
    t_setup_notices_on_event_log = block.setup_notices_on_event_log;
    auto hook = block.setup(store, outputEnv(block.name));
    t_setup_notices_on_event_log = false;
    if (!hook) {
      if (block.on_failure == OnSetupFailure::EndProcess) AppLogger().fatal(hook.error().message);
      reporter().capture(hook.error());
      Fields fields;
      if (block.failure_reason) fields.set("error", hook.error());
      AppLogger().error(std::string(block.failure_message), std::move(fields));
      continue;
    }
    Hook* made = hook->get();
    EventLog().addHook(trackDelivery(std::move(*hook), std::string(block.name), deliveryLedger()));
    attached.push_back(block.name);
    if (block.flush_at_end && made) context.flush_at_end.push_back(made);
    if (block.after_attach) block.after_attach();
  }
  warnEventsGoToSlackOnly(store, attached);
}

void finishOutputs(OutputSetupContext& context) {
  for (Hook* hook : context.flush_at_end) hook->flush(kFinishDrainLimit);
}

}  // namespace kestrune
