#include "app/output_setup.hpp"

#include <array>

#include "config/store.hpp"
#include "log/logger.hpp"

namespace kestrune {
namespace {

// Attachment order is part of the behaviour (hooks see records in this order): syslog, Graylog,
// Logstash, Slack, Splunk. Each output adds its block here, in its place, as it is built, e.g.
//   {"syslog.server", "Configuring Syslog hook", attachSyslogOutput},
constexpr std::array<OutputBlock, 0> kBlocks{};

}  // namespace

std::span<const OutputBlock> outputBlocks() { return kBlocks; }

void attachOutputs(std::span<const OutputBlock> blocks, OutputSetupContext& context) {
  for (const auto& block : blocks) {
    if (config().getString(block.enabling_key).empty()) continue;
    AppLogger().info(std::string(block.announcement));
    block.attach(context);
  }
}

}  // namespace kestrune
