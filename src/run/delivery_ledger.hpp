#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/hook.hpp"
#include "log/outcome.hpp"

namespace kestrune {

// Which forwarded records every output has delivered, so that the loop never saves a position
// past a record that an output still holds in its queue or failed in a way worth retrying.
// Records are named by tickets the loop opens in order; outputs report each ticket's outcome, a
// queued output once more when the record leaves its queue. A record failed for good is passed.
// Thread-safe: queued outputs settle from their sender threads.
class DeliveryLedger {
 public:
  // The first record not delivered, and why.
  struct Failure {
    std::uint64_t ticket = 0;
    std::string output;
    Error error;
  };

  // Off (the default): nothing is tracked and open() answers 0, which outputs do not report.
  void track(bool on);
  bool tracking() const;

  // The loop: a ticket for the next record it hands out, and fired() once every output has taken
  // it (every fire() has returned).
  std::uint64_t open();
  void fired(std::uint64_t ticket);

  // The outputs: fire()'s answer, and a queued record's outcome when it leaves the queue.
  void returned(std::string_view output, std::uint64_t ticket, const Outcome& outcome);
  void settled(std::string_view output, std::uint64_t ticket, const Outcome& outcome) {
    settled(output, std::span<const std::uint64_t>(&ticket, 1), outcome);
  }
  // The same outcome for several records (a batch written in one go), under one lock.
  void settled(std::string_view output, std::span<const std::uint64_t> tickets,
               const Outcome& outcome);

  // The first ticket opened since clear() that some output has not delivered: failed and worth
  // retrying, still queued, or not yet fired. None when every one is delivered or passed.
  std::optional<std::uint64_t> firstUndelivered() const;
  // The first failure worth retrying since clear().
  std::optional<Failure> firstFailure() const;
  // Starts afresh (a new cycle): what was opened before is no longer waited for.
  void clear();

 private:
  void noteFailure(std::string_view output, std::uint64_t ticket, const Error& error);
  void settleFront();

  mutable std::mutex mutex_;
  bool tracking_ = false;
  std::uint64_t next_ = 1;  // the next ticket open() hands out
  std::uint64_t base_ = 1;  // tickets below are delivered or forgotten
  // From base_ on: records still queued at some output (may dip below zero while an outcome
  // arrives before fire() has returned), and whether every output has taken the record.
  std::deque<int> queued_;
  std::deque<bool> fired_;
  std::optional<Failure> failure_;
};

// The process's ledger, read by the polling loop and fed by the event log's outputs.
DeliveryLedger& deliveryLedger();

// Wraps an output so that its answers for records with a ticket reach the ledger under its name.
HookPtr trackDelivery(HookPtr output, std::string name, DeliveryLedger& ledger);

}  // namespace kestrune
