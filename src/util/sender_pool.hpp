#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "util/bounded_queue.hpp"

namespace kestrune {

// Background delivery written once: a bounded queue feeding a fixed number of worker threads.
// What happens when the queue is full is the policy (Block: the caller waits for room; DropNew:
// the item is dropped and counted). Every queued output, Slack delivery and the error reporter
// stand on this, so none starts a thread per item.
template <class T>
class SenderPool {
 public:
  using Handler = std::function<void(T&)>;
  // Takes every item queued at the time, up to Options::batch, so that one request can carry
  // several.
  using BatchHandler = std::function<void(std::vector<T>&)>;

  struct Options {
    std::size_t capacity = 8192;
    OverflowPolicy policy = OverflowPolicy::Block;
    std::size_t threads = 1;
    std::size_t batch = 1;  // the most items handed to a BatchHandler at once
  };

  // How often a wait for room asks whether to give up.
  static constexpr std::chrono::milliseconds kGiveUpSlice{100};

  SenderPool(Options options, Handler handler)
      : SenderPool({.capacity = options.capacity,
                    .policy = options.policy,
                    .threads = options.threads,
                    .batch = 1},
                   BatchHandler([handler = std::move(handler)](std::vector<T>& items) {
                     for (auto& item : items) handler(item);
                   })) {}

  SenderPool(Options options, BatchHandler handler)
      : queue_(options.capacity == 0 ? 1 : options.capacity, options.policy),
        batch_(options.batch == 0 ? 1 : options.batch),
        handler_(std::move(handler)) {
    const std::size_t n = options.threads == 0 ? 1 : options.threads;
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }

  // Stops: items still queued are handed to the handler before the threads end.
  ~SenderPool() { stop(); }
  SenderPool(const SenderPool&) = delete;
  SenderPool& operator=(const SenderPool&) = delete;

  // Queues an item. False when it was dropped (DropNew on a full queue) or the pool is stopped;
  // under Block it waits for room, and a stop() wakes it with false.
  bool submit(T item) { return queue_.push(std::move(item)); }

  // Queues an item, waiting for room whatever the policy, but gives up (false) as soon as
  // give_up() answers true; it is asked about every kGiveUpSlice while the queue stays full.
  bool submitUnless(T item, const std::function<bool()>& give_up) {
    return queue_.pushUnless(std::move(item), give_up, kGiveUpSlice);
  }

  // Waits until every item submitted so far has been handled, or the limit has passed; true
  // when everything was handled.
  bool drain(std::chrono::milliseconds limit) { return queue_.waitDrained(limit); }

  // Refuses further items, lets the workers finish what is queued, joins them. Idempotent.
  void stop() {
    queue_.close();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
  }

  // Items dropped because the queue was full.
  std::size_t dropped() const { return queue_.dropped(); }
  // Items handled by the workers so far.
  std::size_t handled() const { return handled_.load(std::memory_order_relaxed); }

 private:
  void work() {
    std::vector<T> items;
    items.reserve(batch_);
    while (const std::size_t n = queue_.popSome(items, batch_)) {
      handler_(items);
      handled_.fetch_add(n, std::memory_order_relaxed);
      queue_.done(n);
    }
  }

  BoundedQueue<T> queue_;
  const std::size_t batch_;
  BatchHandler handler_;
  std::atomic<std::size_t> handled_{0};
  std::vector<std::jthread> workers_;  // last: joined before the queue and handler go
};

}  // namespace kestrune
