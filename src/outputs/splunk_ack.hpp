#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kestrune {

// The "ackId" of a collector's answer to an event post: present when the token has indexer
// acknowledgement on ({"text":"Success","code":0,"ackId":7}); none otherwise or when unreadable.
std::optional<std::uint64_t> parseAckId(std::string_view answer);

// The body of an acknowledgement query: {"acks":[1,2,3]}.
void appendAckQuery(std::string& out, const std::vector<std::uint64_t>& ids);

// The ids an answer to the query says are indexed: {"acks":{"1":true,"2":false}} gives {1}.
// An answer of another shape is an error.
Result<std::vector<std::uint64_t>> parseAckAnswer(std::string_view answer);

// The "code" of a collector's error answer ({"text":"ACK is disabled","code":14}); none when
// the answer carries none.
std::optional<std::int64_t> parseCollectorCode(std::string_view answer);

// The collector's codes an ack query can meet.
inline constexpr std::int64_t kCollectorInvalidChannel = 11;
inline constexpr std::int64_t kCollectorAckDisabled = 14;

// Batches posted to a collector with indexer acknowledgement, waiting for it. A batch is
// delivered when the collector answers its id true; one waiting longer than the timeout is taken
// out to be sent again. `Batch` is whatever the sender needs to settle or resend it.
template <typename Batch>
class SplunkAckWait {
 public:
  struct Waiting {
    std::uint64_t id;
    std::chrono::nanoseconds posted;  // monotonic
    Batch batch;
  };

  void add(std::uint64_t id, std::chrono::nanoseconds posted, Batch batch) {
    waiting_.push_back({id, posted, std::move(batch)});
  }
  bool empty() const { return waiting_.empty(); }
  std::size_t size() const { return waiting_.size(); }

  // Every id waited for, oldest first.
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> out;
    out.reserve(waiting_.size());
    for (const auto& w : waiting_) out.push_back(w.id);
    return out;
  }

  // Takes out the batches whose id is among `acknowledged`.
  std::vector<Waiting> takeAcknowledged(const std::vector<std::uint64_t>& acknowledged) {
    return takeIf([&](const Waiting& w) {
      for (const std::uint64_t id : acknowledged)
        if (id == w.id) return true;
      return false;
    });
  }
  // Takes out the batches posted before `before`.
  std::vector<Waiting> takeExpired(std::chrono::nanoseconds before) {
    return takeIf([&](const Waiting& w) { return w.posted < before; });
  }
  std::vector<Waiting> takeAll() {
    return takeIf([](const Waiting&) { return true; });
  }

 private:
  template <typename Pred>
  std::vector<Waiting> takeIf(Pred pred) {
    std::vector<Waiting> taken;
    std::vector<Waiting> kept;
    for (auto& w : waiting_) (pred(w) ? taken : kept).push_back(std::move(w));
    waiting_ = std::move(kept);
    return taken;
  }

  std::vector<Waiting> waiting_;
};

}  // namespace kestrune
