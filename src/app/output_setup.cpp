#include "app/output_setup.hpp"

#include <array>
#include <string>

#include "config/store.hpp"
#include "log/logger.hpp"
#include "outputs/gelf_output.hpp"
#include "report/error_reporter.hpp"
#include "util/append_int.hpp"

namespace kestrune {
namespace {

// Attachment order is part of the behaviour (hooks see records in this order): syslog, Graylog,
// Logstash, Slack, Splunk. Each output adds its row here, in its place, e.g.
//   {"syslog.server", "Configuring Syslog hook", setupSyslog,
//    OnSetupFailure::ReportAndContinue, "Unable to connect to syslog daemon"},
Result<HookPtr> setupGraylog(const Store& store) {
  GelfOptions options;
  options.address = store.getString("graylog.server");
  options.address.push_back(':');
  appendInt(options.address, store.getInt("graylog.port"));
  options.extra.set("vendor", std::string("Quillon"));
  return GelfOutput::create(std::move(options));
}

constexpr std::array kBlocks{
    OutputBlock{.enabling_key = "graylog.server",
                .announcement = "Configuring Graylog hook",
                .setup = setupGraylog,
                .flush_at_end = true},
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
