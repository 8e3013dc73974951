// The built binary against the simulated console in a temporary folder, and what the fault cases
// read back from it: forwarded events, the saved position, how a run ended.
#pragma once
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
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
#include "support/text_count.hpp"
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

// The ids of the events in text, in order: what follows each "/events/view/" of a console link.
// Works on event log lines, syslog messages, JSON lines and request bodies alike, without a regex,
// so that long runs stay cheap to read back.
inline std::vector<std::string> eventIds(std::string_view text) {
  static constexpr std::string_view kPath = "/events/view/";
  std::vector<std::string> out;
  for (auto at = text.find(kPath); at != std::string_view::npos; at = text.find(kPath, at)) {
    at += kPath.size();
    const auto end = text.find_first_not_of("0123456789abcdef-", at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
  }
  return out;
}

// How the events the event log wrote fared at one receiver.
struct Delivery {
  std::size_t logged = 0;
  std::size_t lost = 0;            // written, never received
  std::size_t duplicated = 0;      // extra copies received
  std::size_t unknown = 0;         // received, never written
  std::size_t lost_stretches = 0;  // runs of consecutive lost events, in the order written
  bool last_arrived = false;       // the last event written was received
};

inline Delivery tally(const std::vector<std::string>& logged,
                      const std::vector<std::string>& received) {
  Delivery d{.logged = logged.size()};
  std::map<std::string_view, std::size_t> copies;
  for (const auto& id : received) ++copies[id];
  const std::set<std::string_view> written(logged.begin(), logged.end());
  for (const auto& [id, n] : copies) {
    d.duplicated += n - 1;
    if (!written.contains(id)) ++d.unknown;
  }
  bool in_stretch = false;
  for (const auto& id : logged) {
    const bool lost = !copies.contains(id);
    d.lost += lost;
    if (lost && !in_stretch) ++d.lost_stretches;
    in_stretch = lost;
  }
  d.last_arrived = !logged.empty() && copies.contains(logged.back());
  return d;
}

using testing::count;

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

inline std::size_t cycleCount(const std::string& out) {
  return count(out, "events received and forwarded to logger");
}

// Polls the program's standard output alone until test(out) holds or the limit passes: for runs
// whose event log (standard error) grows too fast to read again and again.
inline bool waitForOut(testing::Process& child, const std::function<bool(const std::string&)>& test,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (test(child.out())) return true;
    if (!child.running() || std::chrono::steady_clock::now() >= deadline) return test(child.out());
    std::this_thread::sleep_for(20ms);
  }
}

inline bool cycles(testing::Process& child, std::size_t n, std::chrono::milliseconds limit) {
  return child.waitFor(
      [n](const std::string& o, const std::string&) {
        return count(o, "events received and forwarded to logger") >= n;
      },
      limit);
}

}  // namespace kestrune::faults
