#include "app/output_setup.hpp"

#include <array>
#include <string>

#include "app/logstash_setup.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "report/error_reporter.hpp"

namespace kestrune {
namespace {

// Attachment order is part of the behaviour (hooks see records in this order): syslog, Graylog,
// Logstash, Slack, Splunk. Each output adds its row here, in its place, e.g.
//   {"syslog.server", "Configuring Syslog hook", setupSyslog,
//    OnSetupFailure::ReportAndContinue, "Unable to connect to syslog daemon"},
constexpr std::array kBlocks{
    OutputBlock{"logstash.server", "Configuring Logstash hook", setupLogstash,
                OnSetupFailure::EndProcess},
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
