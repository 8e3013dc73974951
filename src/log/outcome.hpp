#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "util/error.hpp"

namespace kestrune {

// What became of one record at one output.
enum class Delivery : std::uint8_t {
  Delivered,  // the receiver has it: written whole, sent as a datagram, or acknowledged
  Queued,     // taken into the output's queue; its outcome is settled when it leaves the queue
  Retry,      // not delivered, and worth trying again: refused, timed out, 5xx, 429
  Rejected,   // not delivered, and never will be: too large, a 4xx the receiver will always give
};

// A record's outcome at one output, with the reason when it failed.
struct Outcome {
  Delivery delivery = Delivery::Delivered;
  Error error;  // set for Retry and Rejected

  bool failed() const { return delivery == Delivery::Retry || delivery == Delivery::Rejected; }

  static Outcome delivered() { return {}; }
  static Outcome queued() { return {Delivery::Queued, {}}; }
  static Outcome retry(Error why) { return {Delivery::Retry, std::move(why)}; }
  static Outcome rejected(Error why) { return {Delivery::Rejected, std::move(why)}; }
};

}  // namespace kestrune
