#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrune {

// What push() does when the queue is full.
enum class OverflowPolicy { Block, DropNew };

// A first-in-first-out queue with a fixed capacity, shared between producers and consumer threads.
template <class T>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t capacity, OverflowPolicy policy)
      : capacity_(capacity), policy_(policy) {}

  // False when the item was dropped (DropNew on a full queue) or the queue is closed.
  bool push(T item) {
    std::unique_lock lock(mu_);
    if (policy_ == OverflowPolicy::Block) {
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    } else if (items_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // As push() under Block, but the wait for room asks give_up() every slice and ends with false
  // once it answers true. For a condition no one can notify, such as a flag a signal handler sets.
  bool pushUnless(T item, const std::function<bool()>& give_up, std::chrono::milliseconds slice) {
    std::unique_lock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      if (give_up()) return false;
      not_full_.wait_for(lock, slice);
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item, then moves up to max of the queued items into out (cleared first); 0 once
  // the queue is closed and empty. done(n) finishes them.
  std::size_t popSome(std::vector<T>& out, std::size_t max) {
    out.clear();
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    in_flight_ += out.size();
    if (!out.empty()) not_full_.notify_all();
    return out.size();
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++in_flight_;
    not_full_.notify_one();
    return item;
  }

  // The consumer calls this when it has finished with an item from pop() (n items from popSome()).
  void done(std::size_t n = 1) {
    std::lock_guard lock(mu_);
    in_flight_ -= n;
    if (items_.empty() && in_flight_ == 0) drained_.notify_all();
  }

  // Waits until every pushed item has been popped and finished, or the limit has passed.
  bool waitDrained(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return drained_.wait_for(lock, limit, [&] { return items_.empty() && in_flight_ == 0; });
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::size_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  const std::size_t capacity_;
  const OverflowPolicy policy_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, drained_;
  std::deque<T> items_;
  std::size_t in_flight_ = 0;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace kestrune
