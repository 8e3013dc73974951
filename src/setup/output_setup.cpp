#include "setup/output_setup.hpp"

#include <array>
#include <string>

#include "setup/graylog_setup.hpp"
#include "setup/logstash_setup.hpp"
#include "setup/slack_hook_setup.hpp"
#include "setup/splunk_setup.hpp"
#include "setup/syslog_setup.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "outputs/slack_hook.hpp"
#include "report/error_reporter.hpp"

namespace kestrune {
namespace {

// Attachment order is part of the behaviour (hooks see records in this order): syslog, Graylog,
// Logstash, Slack, Splunk. Each output adds its row here, in its place.
constexpr std::array kBlocks{
    OutputBlock{.enabling_key = "syslog.server",
                .announcement = "Configuring Syslog hook",
                .setup = setupSyslog,
                .on_failure = OnSetupFailure::ReportAndContinue,
                .failure_message = "Unable to connect to syslog daemon"},
    OutputBlock{.enabling_key = "graylog.server",
                .announcement = "Configuring Graylog hook",
                .setup = setupGraylog,
                .flush_at_end = true},
    OutputBlock{.enabling_key = "logstash.server",
                .announcement = "Configuring Logstash hook",
                .setup = setupLogstash,
                .on_failure = OnSetupFailure::EndProcess},
    OutputBlock{.enabling_key = "slack.webhook",
                .announcement = "Configuring Slack hook",
                .setup = setupSlackHook,
                .after_attach = announceSlackHook},
    OutputBlock{.enabling_key = "splunk.url",
                .announcement = "Configuring Splunk hook",
                .setup = setupSplunk},
};

// A receiver that never drains must not hold start-up for ever.
constexpr std::chrono::seconds kFinishDrainLimit{30};

}  // namespace

std::span<const OutputBlock> outputBlocks() { return kBlocks; }

void attachOutputs(std::span<const OutputBlock> blocks, OutputSetupContext& context) {
  const Store& store = config();
  for (const auto& block : blocks) {
    if (store.getString(block.enabling_key).empty()) continue;
    AppLogger().info(std::string(block.announcement));
    auto hook = block.setup(store);
    if (!hook) {
      if (block.on_failure == OnSetupFailure::EndProcess) AppLogger().fatal(hook.error().message);
      reporter().capture(hook.error());
      AppLogger().error(std::string(block.failure_message));
      continue;
    }
    Hook* attached = hook->get();
    EventLog().addHook(std::move(*hook));
    if (block.flush_at_end && attached) context.flush_at_end.push_back(attached);
    if (block.after_attach) block.after_attach();
  }
}

void finishOutputs(OutputSetupContext& context) {
  for (Hook* hook : context.flush_at_end) hook->flush(kFinishDrainLimit);
}

}  // namespace kestrune
