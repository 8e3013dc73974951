#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Lines waiting for one sender thread, kept back to back in one buffer: queuing a line copies its
// bytes and nothing more (no allocation once the buffers have grown, none freed by the other
// thread), and the sender takes every line waiting at once by trading buffers. Bounded in lines:
// a line that finds the queue full is refused.
class LineQueue {
 public:
  // Lines with the ticket each was queued with.
  struct Batch {
    std::string bytes;               // the lines, back to back
    std::vector<std::size_t> ends;   // where each line ends in `bytes`
    std::vector<std::uint64_t> tickets;

    std::size_t size() const { return ends.size(); }
    std::size_t begin(std::size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
    std::string_view line(std::size_t i) const {
      return std::string_view(bytes).substr(begin(i), ends[i] - begin(i));
    }
    void clear() {
      bytes.clear();
      ends.clear();
      tickets.clear();
    }
  };

  explicit LineQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Queues a line; false when the queue is full or closed.
  bool push(std::string_view line, std::uint64_t ticket);
  // Waits until lines are queued or the queue is closed, then hands every queued line over in
  // `batch` (whose lines were handled: it is cleared). False once closed with nothing left.
  bool take(Batch& batch);
  // As take(), waiting no longer than `wait`: Nothing when no line came in that time.
  enum class Taken { Lines, Nothing, Closed };
  Taken takeWithin(Batch& batch, std::chrono::milliseconds wait);
  // The sender has handled what take() gave it.
  void done();
  // Waits until every line queued so far has been handled, or the limit has passed.
  bool waitDrained(std::chrono::milliseconds limit);
  // Refuses further lines and wakes the sender; lines still queued are still handed over.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  Batch queued_;
  bool in_flight_ = false;
  bool closed_ = false;
};

}  // namespace kestrune
