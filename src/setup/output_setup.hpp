#pragma once
#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "util/error.hpp"

namespace kestrune {

class Store;

// What a block does when its set-up fails.
enum class OnSetupFailure {
  ReportAndContinue,  // hand the error to the reporter, log `failure_message` at error, go on
  EndProcess,         // a fatal record on the application log with the error's text; status 1
};

// One output's set-up block: enabled when its key reads as non-empty text; announced on the
// application log at info, then `setup` reads the output's keys into its settings and makes the
// output with its environment; the output is attached to the event log.
struct OutputBlock {
  std::string_view name{};  // the output's name on /metrics and in its environment
  std::string_view enabling_key{};
  std::string_view announcement{};
  Result<HookPtr> (*setup)(const Store& store, OutputEnv env) = nullptr;
  OnSetupFailure on_failure = OnSetupFailure::ReportAndContinue;
  std::string_view failure_message{};  // ReportAndContinue only
  // The failure line carries the error's text as the field "error" (why: certificate, name,
  // refusal), for errors that hold no secret.
  bool failure_reason = false;
  // Runs once the output is attached (the Slack block switches the event log to JSON lines and
  // announces itself on it here).
  void (*after_attach)() = nullptr;
  // The hook's queue is drained once at the end of set-up, after the last set-up message.
  bool flush_at_end = false;
  // What the output says while it is being made goes on the event log, not the application log.
  bool setup_notices_on_event_log = false;
};

// What the blocks leave for the end of set-up.
struct OutputSetupContext {
  std::vector<Hook*> flush_at_end;  // owned by the event log
};

// The time limit of one request to the Splunk collector: splunk.timeout, or 20 s (told at warning)
// when that is not a positive duration, since no limit would let a hung collector hold it.
std::chrono::milliseconds splunkExchangeLimit(const Store& store);
// How long a batch may wait for indexer acknowledgement: splunk.ack_timeout, or 5 minutes (told
// at warning) when that is under a second.
std::chrono::milliseconds splunkAckTimeout(const Store& store);

// The blocks in their fixed attachment order: syslog, Graylog, Logstash, Slack, Splunk,
// Kafka.
std::span<const OutputBlock> outputBlocks();

// The environment an output is made with: the system clock, the metrics counters of `name`,
// notices written by set-up's rules (records on the application log, or on the event log while
// the output is being made; lines on standard output).
OutputEnv outputEnv(std::string_view name);

// Runs the enabled blocks in order, attaching each hook that could be made. When the Slack hook
// takes events away from the other attached outputs (a webhook outside CEF mode), says so once.
void attachOutputs(std::span<const OutputBlock> blocks, OutputSetupContext& context);

// Drains the hooks that asked for it; called after "All configurations locked and loaded".
void finishOutputs(OutputSetupContext& context);

}  // namespace kestrune
