// The built binary against the simulated console in a temporary folder, and what the fault cases
// read back from it: forwarded events, the saved position, how a run ended.
#pragma once
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/state.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "util/rfc3339.hpp"

namespace kestrune::faults {

using namespace std::chrono_literals;

struct Forwarded {
  std::string id;
  std::int64_t millis;  // the event's time
};

inline std::int64_t millisOf(const TimeValue& t) {
  return t.unix_seconds * 1000 + t.nanos / 1'000'000;
}

// The events of the event log's text lines, in the order written.
inline std::vector<Forwarded> forwardedEvents(const std::string& err) {
  static const std::regex line(R"re(id="[^"]*/events/view/([^"]+)".* timestamp="([^"]+)")re");
  std::vector<Forwarded> out;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) {
      auto when = parseRfc3339(m[2].str());
      if (when) out.push_back({m[1], millisOf(*when)});
    }
  }
  return out;
}

inline std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Sends the signal and waits, up to the limit, for the process to end; its exit status (128 +
// signal when a signal ended it), or -1 when it was still running at the limit (it is then
// killed). Process::endingSignal() tells a death by the signal from an exit with that code.
inline int signalAndReap(testing::Process& child, int signal, std::chrono::milliseconds limit) {
  child.signal(signal);
  return child.wait(limit);
}

// The process's peak resident set (VmHWM), in kB; 0 when it cannot be read.
inline long peakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class RunFixture {
 public:
  explicit RunFixture(std::vector<std::string> sim_args, std::string key = "fault-key")
      : key_(std::move(key)), sim_([&] {
          sim_args.insert(sim_args.end(), {"--api-key", key_});
          return testing::SimProcess(std::move(sim_args));
        }()) {}

  // The configuration file: the simulator's API, the key, then the extra lines.
  void configure(const std::string& extra) {
    dir_.write("kestrune.yaml",
               "api:\n  url: " + sim_.url("/apiv1/customer") + "\n  key: " + key_ + "\n" + extra);
  }

  std::unique_ptr<testing::Process> start(std::map<std::string, std::string> env = {}) {
    env["HOME"] = dir_.path().string();
    return std::make_unique<testing::Process>(
        KESTRUNE_BIN, std::vector<std::string>{"run"},
        testing::ProcessOptions{.cwd = dir_.path(), .env = std::move(env)});
  }

  StateRead state() const { return ReadState(dir_.path() / "kestrune.state"); }
  const testing::TempDir& dir() const { return dir_; }
  testing::SimProcess& sim() { return sim_; }

 private:
  std::string key_;
  testing::SimProcess sim_;
  testing::TempDir dir_;
};

inline bool cycles(testing::Process& child, std::size_t n, std::chrono::milliseconds limit) {
  return child.waitFor(
      [n](const std::string& o, const std::string&) {
        return count(o, "events received and forwarded to logger") >= n;
      },
      limit);
}

}  // namespace kestrune::faults
