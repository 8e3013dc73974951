#pragma once
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune {

// What output blocks leave for the end of set-up.
struct OutputSetupContext {
  // Run after every block, before initConfig returns (the Graylog output drains its queue here).
  std::vector<std::function<void()>> before_return;
};

// One output's set-up block: enabled when its key reads as non-empty text; announced on the
// application log at info, then `attach` reads the output's keys, creates it and attaches it to
// the event log.
struct OutputBlock {
  std::string_view enabling_key;
  std::string_view announcement;
  void (*attach)(OutputSetupContext&);
};

// The blocks in their fixed attachment order: syslog, Graylog, Logstash, Slack, Splunk.
std::span<const OutputBlock> outputBlocks();

// Runs the enabled blocks in order.
void attachOutputs(std::span<const OutputBlock> blocks, OutputSetupContext& context);

}  // namespace kestrune
