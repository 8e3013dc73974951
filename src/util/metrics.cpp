/*
 * Keeps the process's counters and renders them in the Prometheus text format. output(), api() and
 * queueLength() find or make map entries under the mutex and return references that callers then
 * update atomically without it. prometheusText() holds the same mutex while it walks the maps and
 * loads the values one by one, so an answer is not a snapshot of a single instant. metrics() gives
 * the one shared registry.
 */
#include "util/metrics.hpp"

#include <fmt/format.h>

#include "util/version.hpp"

namespace kestrune {
namespace {

// Relaxed order is enough because each counter stands alone: no other data is published through
// it.
std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Label values are our own names; escape anyway as the format asks.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // A quote or backslash gets a backslash in front, so a"b comes out as a\"b; a line feed would
    // break the sample's line and becomes a backslash and an n.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Writes one header, then a sample for each map entry. `field` is a pointer to member, so one map
// can serve several metrics, as outputs_ does for sent, failed and dropped. An empty map still
// gives the header. The caller must hold mutex_, as the map is walked here.
template <class Map, class Field>
void labelled(std::string& out, std::string_view name, std::string_view help,
              std::string_view label, const Map& map, Field field) {
  header(out, name, "counter", help);
  for (const auto& [key, counters] : map) {
    // Doubled braces are fmt's escape for a literal one: the result looks like
    // kestrune_api_calls_total{operation="list"} 3.
    fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, labelValue(key),
                   read(counters.*field));
  }
}

// Nanoseconds to seconds with three decimals: 1500000000 gives "1.500".
std::string seconds(std::int64_t ns) {
  return fmt::format("{:.3f}", static_cast<double>(ns) / 1e9);
}

}  // namespace

// std::less<> lets find() compare the string_view directly, so a std::string is made only for a
// name not met before. Map nodes do not move when others are inserted, which keeps the returned
// reference valid after the lock is released.
OutputCounters& MetricsRegistry::output(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = outputs_.find(name);
  if (it == outputs_.end()) it = outputs_.try_emplace(std::string(name)).first;
  return it->second;
}

ApiCounters& MetricsRegistry::api(std::string_view operation) {
  std::lock_guard lock(mutex_);
  auto it = api_.find(operation);
  // try_emplace builds the counters inside the node, which they need: atomics can be neither
  // copied nor moved.
  if (it == api_.end()) it = api_.try_emplace(std::string(operation)).first;
  return it->second;
}

std::atomic<std::int64_t>& MetricsRegistry::queueLength(std::string_view output) {
  std::lock_guard lock(mutex_);
  auto it = queue_lengths_.find(output);
  if (it == queue_lengths_.end()) it = queue_lengths_.try_emplace(std::string(output), 0).first;
  return it->second;
}

void MetricsRegistry::setHealthWindow(std::chrono::nanoseconds window) {
  health_window_ns_.store(window.count(), std::memory_order_relaxed);
}

bool MetricsRegistry::healthy(std::int64_t now_unix_ns) const {
  const std::int64_t last = poll_.last_success_unix_ns.load(std::memory_order_relaxed);
  // Zero marks that no poll has succeeded yet, so a new process is unhealthy until its first
  // success.
  if (last == 0) return false;
  // The edge still counts as healthy: with the default window of 90 s, a success exactly 90 s old
  // passes and one a nanosecond older does not. A success stamped later than now has a negative
  // age and passes too.
  return now_unix_ns - last <= health_window_ns_.load(std::memory_order_relaxed);
}

std::string MetricsRegistry::prometheusText(std::int64_t now_unix_ns) const {
  std::string out;
  out.reserve(2048);
  header(out, "kestrune_build_info", "gauge", "Always 1; the version of the running program.");
  fmt::format_to(std::back_inserter(out), "kestrune_build_info{{version=\"{}\"}} 1\n", kVersion);
  header(out, "kestrune_events_received_total", "counter",
         "Events received from the API that were new to this run.");
  fmt::format_to(std::back_inserter(out), "kestrune_events_received_total {}\n",
                 read(poll_.events_received));
  header(out, "kestrune_events_refetched_total", "counter",
         "Events the API sent again in the overlap each request reaches back over; not forwarded "
         "again.");
  fmt::format_to(std::back_inserter(out), "kestrune_events_refetched_total {}\n",
                 read(poll_.events_refetched));
  header(out, "kestrune_events_forwarded_total", "counter",
         "Events handed to the event log or to Slack.");
  fmt::format_to(std::back_inserter(out), "kestrune_events_forwarded_total {}\n",
                 read(poll_.events_forwarded));

  // Held from here to the return, since a first call for a new name would insert into a map being
  // walked. Lookups by name wait meanwhile; holders of a reference go on counting.
  std::lock_guard lock(mutex_);
  labelled(out, "kestrune_output_records_sent_total", "Records an output delivered.", "output",
           outputs_, &OutputCounters::sent);
  labelled(out, "kestrune_output_records_failed_total",
           "Records an output tried and failed to deliver.", "output", outputs_,
           &OutputCounters::failed);
  labelled(out, "kestrune_output_records_dropped_total",
           "Records an output dropped without trying.", "output", outputs_,
           &OutputCounters::dropped);
  // Written out here because labelled() declares a counter and reads 64-bit atomics, while `up` is
  // a bool shown as a gauge.
  header(out, "kestrune_output_up", "gauge",
         "1 while an output is connected to its receiver (as far as it knows), else 0.");
  for (const auto& [name, counters] : outputs_) {
    fmt::format_to(std::back_inserter(out), "kestrune_output_up{{output=\"{}\"}} {}\n",
                   labelValue(name), counters.up.load(std::memory_order_relaxed) ? 1 : 0);
  }
  labelled(out, "kestrune_api_calls_total", "Customer API calls.", "operation", api_,
           &ApiCounters::calls);
  labelled(out, "kestrune_api_call_failures_total", "Customer API calls that failed.", "operation",
           api_, &ApiCounters::failures);
  // Unlike the labelled metrics above, this one leaves out its header too while no output has
  // asked for a queue length.
  if (!queue_lengths_.empty()) {
    header(out, "kestrune_output_queue_length", "gauge", "Records an output holds in its queue.");
    for (const auto& [output, length] : queue_lengths_) {
      fmt::format_to(std::back_inserter(out), "kestrune_output_queue_length{{output=\"{}\"}} {}\n",
                     labelValue(output), length.load(std::memory_order_relaxed));
    }
  }

  header(out, "kestrune_metrics_answer_failures_total", "counter",
         "Answers of the metrics listener a client did not take whole.");
  fmt::format_to(std::back_inserter(out), "kestrune_metrics_answer_failures_total {}\n",
                 read(listener_.answer_failures));
  header(out, "kestrune_service_notifications_total", "counter",
         "Messages sent to the service manager (readiness, watchdog, status).");
  fmt::format_to(std::back_inserter(out), "kestrune_service_notifications_total {}\n",
                 read(service_.notifications));
  header(out, "kestrune_service_notification_failures_total", "counter",
         "Messages the service manager's socket did not take.");
  fmt::format_to(std::back_inserter(out), "kestrune_service_notification_failures_total {}\n",
                 read(service_.failures));

  const std::int64_t last = poll_.last_success_unix_ns.load(std::memory_order_relaxed);
  header(out, "kestrune_last_successful_poll_timestamp_seconds", "gauge",
         "Unix time of the last successful event poll; 0 before the first.");
  fmt::format_to(std::back_inserter(out), "kestrune_last_successful_poll_timestamp_seconds {}\n",
                 seconds(last));
  const std::int64_t held = poll_.held_since_unix_ns.load(std::memory_order_relaxed);
  header(out, "kestrune_delivery_held_seconds", "gauge",
         "How long the position has been held at a record an output has not delivered; 0 when "
         "delivery is not held.");
  // A held_since of 0 must not be subtracted: the result would be the whole time since 1970. A
  // hold that began 2.5 s before now shows "2.500".
  fmt::format_to(std::back_inserter(out), "kestrune_delivery_held_seconds {}\n",
                 held == 0 ? seconds(0) : seconds(now_unix_ns - held));
  // Left out altogether while the position is 0, since a lag of 0 would wrongly read as being up
  // to date.
  if (const std::int64_t position = poll_.position_unix_ns.load(std::memory_order_relaxed)) {
    header(out, "kestrune_position_lag_seconds", "gauge",
           "How far the next poll's start lies behind now.");
    fmt::format_to(std::back_inserter(out), "kestrune_position_lag_seconds {}\n",
                   seconds(now_unix_ns - position));
  }
  return out;
}

MetricsRegistry& metrics() {
  // Initialised once, on the first call, even when several threads make that call together.
  static MetricsRegistry registry;
  return registry;
}

std::int64_t unixNowNs() {
  // The system clock can be set while the program runs, so differences between two of these values
  // may jump or be negative.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestrune
