#include "run/delivery_ledger.hpp"

#include <utility>

namespace kestrune {
namespace {

class TrackedOutput final : public Hook {
 public:
  TrackedOutput(HookPtr output, std::string name, DeliveryLedger& ledger)
      : output_(std::move(output)), name_(std::move(name)), ledger_(ledger) {}

  std::span<const Level> levels() const override { return output_->levels(); }
  Outcome fire(const Record& record) override {
    Outcome outcome = output_->fire(record);
    if (record.ticket != 0) ledger_.returned(name_, record.ticket, outcome);
    return outcome;
  }
  bool flush(std::chrono::milliseconds limit) override { return output_->flush(limit); }
  Result<void> sendHeld() override { return output_->sendHeld(); }

 private:
  HookPtr output_;
  std::string name_;
  DeliveryLedger& ledger_;
};

}  // namespace

void DeliveryLedger::track(bool on) {
  std::lock_guard lock(mutex_);
  tracking_ = on;
}

bool DeliveryLedger::tracking() const {
  std::lock_guard lock(mutex_);
  return tracking_;
}

std::uint64_t DeliveryLedger::open() {
  std::lock_guard lock(mutex_);
  if (!tracking_) return 0;
  queued_.push_back(0);
  fired_.push_back(false);
  return next_++;
}

void DeliveryLedger::fired(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket < base_ || ticket >= next_) return;
  fired_[ticket - base_] = true;
  settleFront();
}

void DeliveryLedger::returned(std::string_view output, std::uint64_t ticket,
                              const Outcome& outcome) {
  std::lock_guard lock(mutex_);
  if (ticket < base_ || ticket >= next_) return;
  if (outcome.delivery == Delivery::Queued) ++queued_[ticket - base_];
  if (outcome.delivery == Delivery::Retry) noteFailure(output, ticket, outcome.error);
}

void DeliveryLedger::settled(std::string_view output, std::span<const std::uint64_t> tickets,
                             const Outcome& outcome) {
  std::lock_guard lock(mutex_);
  for (const std::uint64_t ticket : tickets) {
    if (ticket < base_ || ticket >= next_) continue;
    --queued_[ticket - base_];
    if (outcome.delivery == Delivery::Retry) noteFailure(output, ticket, outcome.error);
  }
  settleFront();
}

void DeliveryLedger::noteFailure(std::string_view output, std::uint64_t ticket,
                                 const Error& error) {
  if (failure_ && failure_->ticket <= ticket) return;
  failure_ = Failure{ticket, std::string(output), error};
}

// Delivered records at the front need no more room.
void DeliveryLedger::settleFront() {
  while (!queued_.empty() && queued_.front() == 0 && fired_.front() &&
         !(failure_ && failure_->ticket == base_)) {
    queued_.pop_front();
    fired_.pop_front();
    ++base_;
  }
}

std::optional<std::uint64_t> DeliveryLedger::firstUndelivered() const {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> first;
  if (base_ < next_) first = base_;
  if (failure_ && (!first || failure_->ticket < *first)) first = failure_->ticket;
  return first;
}

std::optional<DeliveryLedger::Failure> DeliveryLedger::firstFailure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void DeliveryLedger::clear() {
  std::lock_guard lock(mutex_);
  queued_.clear();
  fired_.clear();
  base_ = next_;
  failure_.reset();
}

DeliveryLedger& deliveryLedger() {
  static DeliveryLedger* ledger = new DeliveryLedger();
  return *ledger;
}

HookPtr trackDelivery(HookPtr output, std::string name, DeliveryLedger& ledger) {
  return std::make_unique<TrackedOutput>(std::move(output), std::move(name), ledger);
}

}  // namespace kestrune
