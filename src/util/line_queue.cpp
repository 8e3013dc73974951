/*
 * Passes lines from pushing threads to one sender in batches. push() appends under the mutex, and
 * take() or takeWithin() swaps the filled batch for the caller's cleared one. done() must follow
 * each batch handed over, since waitDrained() waits for both an empty queue and in_flight_ being
 * false.
 */
#include "util/line_queue.hpp"

#include <utility>

namespace kestrune {

bool LineQueue::push(std::string_view line, std::uint64_t ticket) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queued_.size() >= capacity_) return false;
    first = queued_.size() == 0;
    queued_.bytes.append(line);
    queued_.ends.push_back(queued_.bytes.size());
    queued_.tickets.push_back(ticket);
  }
  // Only the first line of a batch can find the sender waiting.
  if (first) ready_.notify_one();
  return true;
}

bool LineQueue::take(Batch& batch) {
  batch.clear();
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return closed_ || queued_.size() > 0; });
  // The wait ends on close as well, so an empty queue here means closed; lines left at closing are
  // handed over first.
  if (queued_.size() == 0) return false;
  std::swap(batch, queued_);
  in_flight_ = true;
  return true;
}

LineQueue::Taken LineQueue::takeWithin(Batch& batch, std::chrono::milliseconds wait) {
  batch.clear();
  std::unique_lock lock(mu_);
  if (!ready_.wait_for(lock, wait, [&] { return closed_ || queued_.size() > 0; })) {
    return Taken::Nothing;
  }
  if (queued_.size() == 0) return Taken::Closed;
  std::swap(batch, queued_);
  in_flight_ = true;
  return Taken::Lines;
}

void LineQueue::done() {
  std::lock_guard lock(mu_);
  in_flight_ = false;
  // Lines pushed while the batch was out keep the waiters asleep until a later done() finds the
  // queue empty.
  if (queued_.size() == 0) drained_.notify_all();
}

bool LineQueue::waitDrained(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return drained_.wait_for(lock, limit, [&] { return queued_.size() == 0 && !in_flight_; });
}

void LineQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace kestrune
