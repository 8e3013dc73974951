/*
 * Starts the simulator as a child process and learns its port from the first line it prints.
 * Construction blocks until that line is complete, for up to ten seconds, and throws if it is not
 * as expected.
 */
#include "support/sim_process.hpp"

#include <stdexcept>

namespace kestrune::testing {

SimProcess::SimProcess(std::vector<std::string> args) {
#ifndef CONSOLE_SIM_BIN
  (void)args;
  throw std::runtime_error("console-sim is not built");
#else
  process_ = std::make_unique<Process>(CONSOLE_SIM_BIN, args);
  // The first line names the port.
  const auto firstLine = [](const std::string& out, const std::string&) {
    return out.find('\n') != std::string::npos;
  };
  const bool started = process_->waitFor(firstLine, std::chrono::seconds(10));
  const std::string out = process_->out();
  const std::string line = out.substr(0, out.find('\n'));
  const auto colon = line.rfind(':');
  if (!started || !line.starts_with("listening on ") || colon == std::string::npos) {
    throw std::runtime_error("console-sim did not start: " + line + process_->err());
  }
  port_ = std::stoi(line.substr(colon + 1));
#endif
}

SimProcess::~SimProcess() {
  if (process_) process_->stop(SIGTERM);
}

std::string SimProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kestrune::testing
