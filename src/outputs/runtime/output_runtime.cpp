#include "outputs/runtime/output_runtime.hpp"

#include <utility>

#include "util/append_int.hpp"

namespace kestrune {
namespace {

// A few buffers of a usual size cover the records in flight; the rest go back to the heap.
constexpr std::size_t kSpareBuffers = 16;
constexpr std::size_t kLargestSpare = 16384;

constexpr auto kForever = std::chrono::nanoseconds::max();

// The runtime waits for a connection attempt no longer than this at a time, so that a clock
// moved by hand is noticed even without wake().
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::seconds(1);

}  // namespace

OutputRuntime::OutputRuntime(TransportPtr transport, RuntimeSettings settings, OutputEnv env,
                             std::optional<Error> down_at_start)
    : transport_(std::move(transport)),
      settings_(std::move(settings)),
      env_(std::move(env)),
      counters_(env_.countersRef()),
      health_(env_, transport_->address(), settings_.retry),
      settle_in_flight_([this](std::uint64_t ticket, const Outcome& outcome) {
        settleInFlight(ticket, outcome);
      }) {
  if (down_at_start) health_.downAtStart(*down_at_start);
  sender_ = std::thread([this] { run(); });
}

OutputRuntime::~OutputRuntime() { stop(); }

// ---- the logging side ----

Outcome OutputRuntime::fire(const Record& record) {
  Parcel parcel = takeSpare();
  {
    std::lock_guard lock(render_mutex_);
    if (!transport_->render(record, parcel)) return Outcome::delivered();
  }
  parcel.ticket = record.ticket;
  std::unique_lock lock(mutex_);
  const bool full = queue_.size() >= settings_.capacity;
  if (full && settings_.when_full == OverflowPolicy::DropNew && !stopped_) {
    bump(counters_.dropped);
    const bool begins = drop_run_++ == 0;
    lock.unlock();
    // A dropped record never enters the queue: its outcome is settled at once, told with its run.
    tellDropRun(begins, 0);
    settleOne(record.ticket, Outcome::retry(Error{env_.name + ": queue full", {}}));
    return Outcome::queued();
  }
  if ((full && !waitForRoom(lock)) || stopped_) {
    bump(counters_.dropped);
    return Outcome::retry(Error{env_.name + ": queue full while stopping, record dropped", {}});
  }
  const std::size_t run_ended = std::exchange(drop_run_, 0);
  queue_.push_back(std::move(parcel));
  work_.notify_one();
  lock.unlock();
  if (run_ended > 0) tellDropRun(false, run_ended);
  return Outcome::queued();
}

// The environment's stop is a flag no one notifies: the wait asks it every slice.
bool OutputRuntime::waitForRoom(std::unique_lock<std::mutex>& lock) {
  while (!stopped_ && queue_.size() >= settings_.capacity) {
    if (env_.isStopping()) return false;
    room_.wait_for(lock, settings_.stop_slice);
  }
  return !stopped_;
}

// A run of drops is told twice: when it begins (a sender stuck for good never ends it) and, with
// its count, when a record finds room again.
void OutputRuntime::tellDropRun(bool begins, std::size_t ended) {
  const std::string& name = settings_.display_name.empty() ? env_.name : settings_.display_name;
  if (begins) env_.tell(Level::Error, name + " queue full: dropping records until there is room");
  if (ended == 0) return;
  std::string message = name + " queue full: ";
  appendInt(message, ended);
  message += " records dropped";
  env_.tell(Level::Error, std::move(message));
}

Parcel OutputRuntime::takeSpare() {
  Parcel parcel;
  std::lock_guard lock(mutex_);
  if (!spare_.empty()) {
    parcel.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  return parcel;
}

void OutputRuntime::keepSpares(Parcels& parcels) {
  std::lock_guard lock(mutex_);
  for (auto& parcel : parcels) {
    const std::size_t room = parcel.bytes.capacity();
    if (room > 0 && room <= kLargestSpare && spare_.size() < kSpareBuffers) {
      spare_.push_back(std::move(parcel.bytes));
    }
  }
  parcels.clear();
}

bool OutputRuntime::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (in_flight_ > 0) {
    settle_now_ = true;
    work_.notify_all();
  }
  return drained_.wait_for(lock, limit,
                           [&] { return queue_.empty() && sending_ == 0 && in_flight_ == 0; });
}

void OutputRuntime::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  work_.notify_all();
}

void OutputRuntime::stop() {
  std::deque<Parcel> left;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ && !sender_.joinable()) return;
    stopped_ = true;
    left.swap(queue_);
    work_.notify_all();
    room_.notify_all();
  }
  bump(counters_.dropped, left.size());
  for (const auto& parcel : left) {
    settleOne(parcel.ticket, Outcome::retry(Error{env_.name + ": output stopped", {}}));
  }
  transport_->interrupt();
  if (sender_.joinable()) sender_.join();
  closeTransport();
  std::lock_guard lock(mutex_);
  in_flight_ = 0;
  drained_.notify_all();
}

// ---- the sender thread ----

void OutputRuntime::run() {
  Parcels batch;
  while (take(batch)) {
    const std::size_t n = batch.size();
    handle(batch);
    keepSpares(batch);
    finished(n);
  }
}

// Parcels in flight are polled every poll_interval; a receiver that is down is tried again when
// due, if opening alone can prove it back. Otherwise an idle sender waits for a record.
std::chrono::nanoseconds OutputRuntime::waitLimit() const {
  if (settle_now_) return {};
  if (in_flight_ > 0 && transport_->confirmsOnItsOwn()) return settings_.poll_interval;
  if (health_.down() && transport_->connects()) return std::min(health_.untilDue(), kLongestWait);
  return kForever;
}

bool OutputRuntime::take(Parcels& batch) {
  batch.clear();
  std::unique_lock lock(mutex_);
  // While records are held the queue is not empty: only a stop, a wake or a flush ends the wait.
  bool hold = false;
  const auto ready = [&] {
    return (!hold && !queue_.empty()) || stopped_ || woken_ || settle_now_;
  };
  while (!stopped_) {
    hold = holding();
    if (!queue_.empty() && !hold) break;
    const auto limit =
        hold && !settle_now_ ? std::min(health_.untilDue(), kLongestWait) : waitLimit();
    if (limit.count() <= 0) return true;  // an attempt or a poll is due now
    woken_ = false;
    if (limit == kForever) {
      work_.wait(lock, ready);
    } else if (!work_.wait_for(lock, limit, ready) && !hold) {
      return true;
    }
  }
  if (queue_.empty()) return false;  // stopped
  std::size_t bytes = 0;
  while (!queue_.empty() && batch.size() < settings_.batch_records) {
    const std::size_t size = queue_.front().bytes.size();
    if (!batch.empty() && bytes + size > settings_.batch_bytes) break;
    bytes += size;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  sending_ = batch.size();
  room_.notify_all();
  return true;
}

void OutputRuntime::handle(Parcels& batch) {
  if (batch.empty()) {
    pollInFlight();
    if (takeSettleNow()) transport_->settleNow(settle_in_flight_);
    if (health_.down() && health_.due() && transport_->connects()) probe();
    return;
  }
  if (health_.down() && !health_.due()) {
    health_.failedWhileDown(static_cast<std::int64_t>(batch.size()));
    failAll(batch, Outcome::retry(health_.lastError()));
    return;
  }
  if (!openIfClosed(batch)) return;
  deliver(batch);
  pollInFlight();
}

// A receiver that opening proves back is tried without a record to send.
void OutputRuntime::probe() {
  if (transport_->isOpen()) return health_.succeeded();
  if (auto opened = transport_->open(); !opened) return health_.failed(opened.error());
  health_.succeeded();
}

bool OutputRuntime::openIfClosed(Parcels& batch) {
  if (transport_->isOpen()) return true;
  auto opened = transport_->open();
  if (!opened) {
    health_.failed(opened.error());
    // No record took part in a failed connection: held records wait for the next attempt.
    if (settings_.hold_while_down) {
      requeue(batch);
      return false;
    }
    health_.failedWhileDown(static_cast<std::int64_t>(batch.size()));
    failAll(batch, Outcome::retry(std::move(opened.error())));
    return false;
  }
  if (transport_->connects()) health_.succeeded();
  return true;
}

void OutputRuntime::deliver(Parcels& batch) {
  outcomes_.assign(batch.size(), Outcome::delivered());
  transport_->send(batch, outcomes_);
  if (!health_.down()) resendOnceOnANewConnection(batch);
  delivered_.clear();
  std::size_t sent = 0, failed = 0, retried = 0, flying = 0;
  const Error* retry = nullptr;
  const std::string* last_told = nullptr;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Outcome& outcome = outcomes_[i];
    switch (outcome.delivery) {
      case Delivery::Delivered:
        ++sent;
        delivered_.push_back(batch[i].ticket);
        break;
      case Delivery::Queued:
        ++flying;
        break;
      case Delivery::Retry:
        ++retried;
        if (!retry) retry = &outcome.error;
        settleOne(batch[i].ticket, outcome);
        break;
      case Delivery::Rejected:
        ++failed;
        // A record the receiver will never take is its own failure, not an outage; a batch
        // refused for one reason (a wrong token) is told once.
        if (!last_told || *last_told != outcome.error.message) {
          env_.tellLine(outcome.error.message);
          last_told = &outcome.error.message;
        }
        settleOne(batch[i].ticket, outcome);
        break;
    }
  }
  bump(counters_.sent, sent);
  bump(counters_.failed, failed + retried);
  if (flying > 0) {
    std::lock_guard lock(mutex_);
    in_flight_ += flying;
  }
  env_.settle(delivered_, Outcome::delivered());
  if (retry) {
    health_.failed(*retry);
    health_.failedWhileDown(static_cast<std::int64_t>(retried));
    closeTransport();
  } else if (sent + failed + flying > 0) {
    health_.succeeded();
  }
}

// A connection that worked may have gone stale (the receiver restarted): the records it failed
// are sent once more at once on a new one before the receiver counts as down. Only a failed tail
// of the batch is sent again, so nothing delivered goes twice.
void OutputRuntime::resendOnceOnANewConnection(Parcels& batch) {
  std::size_t first = batch.size();
  while (first > 0 && outcomes_[first - 1].delivery == Delivery::Retry) --first;
  if (first == batch.size()) return;
  for (std::size_t i = 0; i < first; ++i) {
    const Delivery d = outcomes_[i].delivery;
    if (d == Delivery::Retry || d == Delivery::Queued) return;
  }
  closeTransport();
  if (auto opened = transport_->open(); !opened) {
    for (std::size_t i = first; i < batch.size(); ++i)
      outcomes_[i] = Outcome::retry(opened.error());
    return;
  }
  const std::span<Parcel> tail = std::span<Parcel>(batch).subspan(first);
  const std::span<Outcome> tail_outcomes = std::span<Outcome>(outcomes_).subspan(first);
  std::fill(tail_outcomes.begin(), tail_outcomes.end(), Outcome::delivered());
  transport_->send(tail, tail_outcomes);
}

void OutputRuntime::failAll(Parcels& batch, const Outcome& outcome) {
  bump(counters_.failed, batch.size());
  for (const auto& parcel : batch) settleOne(parcel.ticket, outcome);
}

void OutputRuntime::settleOne(std::uint64_t ticket, const Outcome& outcome) {
  env_.settle(ticket, outcome);
}

void OutputRuntime::settleInFlight(std::uint64_t ticket, const Outcome& outcome) {
  bump(outcome.failed() ? counters_.failed : counters_.sent);
  if (outcome.delivery == Delivery::Rejected) env_.tellLine(outcome.error.message);
  settleOne(ticket, outcome);
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
  notifyIfDrained();
}

void OutputRuntime::pollInFlight() {
  bool flying = false;
  {
    std::lock_guard lock(mutex_);
    flying = in_flight_ > 0;
  }
  if (flying) transport_->poll(settle_in_flight_);
}

// Records wait in the queue for the next attempt rather than fail at once.
bool OutputRuntime::holding() const {
  return settings_.hold_while_down && health_.down() && !health_.due();
}

void OutputRuntime::requeue(Parcels& batch) {
  std::lock_guard lock(mutex_);
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
  batch.clear();
}

bool OutputRuntime::takeSettleNow() {
  std::lock_guard lock(mutex_);
  return std::exchange(settle_now_, false);
}

void OutputRuntime::closeTransport() { transport_->close(settle_in_flight_); }

void OutputRuntime::finished(std::size_t n) {
  std::lock_guard lock(mutex_);
  sending_ -= n;
  notifyIfDrained();
}

void OutputRuntime::notifyIfDrained() {
  if (queue_.empty() && sending_ == 0 && in_flight_ == 0) drained_.notify_all();
}

}  // namespace kestrune
