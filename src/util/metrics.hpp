#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrune {

// What became of one output's records. Outputs take their counters once, at set-up, and bump
// them with relaxed atomic adds: nothing on the hot path locks or allocates.
struct OutputCounters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> failed{0};   // tried and not delivered
  std::atomic<std::uint64_t> dropped{0};  // never tried: a full queue, an output gone
  std::atomic<bool> up{true};  // connected to its receiver, as far as the output knows
};

// Calls of one customer API operation.
struct ApiCounters {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> failures{0};
};

// The metrics listener's own troubles: answers a client did not take whole.
struct ListenerCounters {
  std::atomic<std::uint64_t> answer_failures{0};
};

// The polling loop's progress.
struct PollCounters {
  std::atomic<std::uint64_t> events_received{0};   // new to this run
  std::atomic<std::uint64_t> events_refetched{0};  // met again in the overlap, not forwarded
  std::atomic<std::uint64_t> events_forwarded{0};
  std::atomic<std::int64_t> last_success_unix_ns{0};  // 0: no poll has succeeded yet
  std::atomic<std::int64_t> position_unix_ns{0};      // 0: not known yet
  std::atomic<std::int64_t> held_since_unix_ns{0};    // 0: delivery is not held
};

// Messages to the service manager (readiness, watchdog, status): not an output of events.
struct ServiceCounters {
  std::atomic<std::uint64_t> notifications{0};
  std::atomic<std::uint64_t> failures{0};
};

inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// The process's counters, read by the metrics listener on its own thread.
class MetricsRegistry {
 public:
  // Made on first use; the reference stays valid for the registry's life.
  OutputCounters& output(std::string_view name);
  ApiCounters& api(std::string_view operation);
  PollCounters& poll() { return poll_; }
  ServiceCounters& service() { return service_; }
  ListenerCounters& listener() { return listener_; }
  // How many records an output holds in a queue of its own, as it last saw it.
  std::atomic<std::int64_t>& queueLength(std::string_view output);

  // Healthy while the last successful poll is no older than the window.
  void setHealthWindow(std::chrono::nanoseconds window);
  bool healthy(std::int64_t now_unix_ns) const;

  // The Prometheus text exposition of every counter, as of now.
  std::string prometheusText(std::int64_t now_unix_ns) const;

 private:
  mutable std::mutex mutex_;  // guards the maps' shape, not the counters
  std::map<std::string, OutputCounters, std::less<>> outputs_;
  std::map<std::string, ApiCounters, std::less<>> api_;
  std::map<std::string, std::atomic<std::int64_t>, std::less<>> queue_lengths_;
  PollCounters poll_;
  ServiceCounters service_;
  ListenerCounters listener_;
  std::atomic<std::int64_t> health_window_ns_{
      std::chrono::nanoseconds(std::chrono::seconds(90)).count()};
};

MetricsRegistry& metrics();

// The counters an output bumps: `auto& counters = outputCounters("syslog");`.
inline OutputCounters& outputCounters(std::string_view output) { return metrics().output(output); }

// Current real time in nanoseconds since the Unix epoch.
std::int64_t unixNowNs();

}  // namespace kestrune
