#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "outputs/runtime/output_health.hpp"
#include "outputs/runtime/retry_policy.hpp"
#include "outputs/runtime/transport.hpp"
#include "util/bounded_queue.hpp"

namespace kestrune {

struct RuntimeSettings {
  std::span<const Level> levels = kPanicToDebug;
  std::size_t capacity = 8192;
  // A full queue makes fire() wait for room (Block) or drops the record, counted (DropNew).
  OverflowPolicy when_full = OverflowPolicy::Block;
  // One send takes up to this many queued parcels, and about this many bytes (one at least).
  std::size_t batch_records = 1;
  std::size_t batch_bytes = 1024 * 1024;
  RetryPolicy retry = {};
  // While the receiver is down, records wait in the queue for the next attempt (the full-queue
  // policy still applies) instead of failing at once: a short outage then loses nothing.
  bool hold_while_down = false;
  // How often parcels in flight are polled for their confirmation.
  std::chrono::milliseconds poll_interval{50};
  // The longest a wait for room in a full queue goes without asking whether the process stops.
  std::chrono::milliseconds stop_slice{100};
  // How the output names itself in the lines about a full queue ("Logstash"); the output's name
  // when empty.
  std::string display_name = {};
};

// Runs one output: the part every output shares, written once. fire() renders the record through
// the transport and queues it; one sender thread takes what is queued in batches, opens the
// transport when it is closed, sends, and settles every record's outcome through the environment.
// A send that fails on a connection that worked is made once more at once on a new connection
// (a receiver that restarted loses nothing); when that fails too, the receiver is down (told once,
// the up gauge at 0); until the retry policy's
// delay has passed, records fail at once with the last reason and are counted, not told (or wait in
// the queue, where the output holds them while down); then the next attempt is made (a new
// connection proves the receiver back at once for a stream; otherwise the next send does). A record
// the receiver will never take is told with its reason.
//
// The stop: the environment's stop or stop() ends every wait. A wait for room in a full queue
// gives up (the record is dropped, counted), flush() never waits past its limit, and destruction
// fails what is still queued, interrupts the transport and joins the sender.
// An idle sender waits without waking, but for the next attempt while its receiver is down.
class OutputRuntime final : public Hook {
 public:
  // `down_at_start`: the receiver could not be reached at start (set-up told it); the first
  // attempt is due after the first delay.
  OutputRuntime(TransportPtr transport, RuntimeSettings settings, OutputEnv env,
                std::optional<Error> down_at_start = std::nullopt);
  ~OutputRuntime() override;
  OutputRuntime(const OutputRuntime&) = delete;
  OutputRuntime& operator=(const OutputRuntime&) = delete;

  std::span<const Level> levels() const override { return settings_.levels; }
  Outcome fire(const Record& record) override;
  // Waits until every record queued so far has been settled, or the limit has passed. Parcels in
  // flight that only a later send would prove are proven at once where the transport can.
  bool flush(std::chrono::milliseconds limit) override;

  // Makes the sender look at the clock again (the clock was moved by hand, in tests).
  void wake();
  // Refuses further records, fails what is queued, interrupts the transport, joins the sender.
  void stop();

 private:
  using Parcels = std::vector<Parcel>;

  Parcel takeSpare();
  void keepSpares(Parcels& parcels);
  bool waitForRoom(std::unique_lock<std::mutex>& lock);
  void tellDropRun(bool begins, std::size_t ended);

  void run();
  // Waits for work; false once stopped. An empty batch means: poll, or try the receiver.
  bool take(Parcels& batch);
  std::chrono::nanoseconds waitLimit() const;
  void handle(Parcels& batch);
  bool openIfClosed(Parcels& batch);
  void deliver(Parcels& batch);
  void resendOnceOnANewConnection(Parcels& batch);
  void failAll(Parcels& batch, const Outcome& outcome);
  void settleOne(std::uint64_t ticket, const Outcome& outcome);
  void settleInFlight(std::uint64_t ticket, const Outcome& outcome);
  void pollInFlight();
  bool takeSettleNow();
  bool holding() const;
  void requeue(Parcels& batch);
  void closeTransport();
  void probe();
  void finished(std::size_t n);
  void notifyIfDrained();

  const TransportPtr transport_;
  const RuntimeSettings settings_;
  const OutputEnv env_;
  OutputCounters& counters_;

  std::mutex render_mutex_;  // fire() may be reached from more than one logger

  mutable std::mutex mutex_;  // everything below
  std::condition_variable work_, room_, drained_;
  std::deque<Parcel> queue_;
  std::size_t sending_ = 0;    // parcels the sender holds
  std::size_t in_flight_ = 0;  // parcels sent and not yet confirmed
  std::size_t drop_run_ = 0;   // records dropped since the queue last had room
  bool stopped_ = false;
  bool woken_ = false;
  bool settle_now_ = false;         // a flush waits on parcels in flight alone
  std::vector<std::string> spare_;  // buffers of settled parcels, for fire() to reuse

  // The sender thread's.
  OutputHealth health_;
  std::vector<Outcome> outcomes_;
  std::vector<std::uint64_t> delivered_;
  const SettleInFlight settle_in_flight_;

  std::thread sender_;  // last: it uses everything above
};

}  // namespace kestrune
