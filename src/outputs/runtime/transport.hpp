#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "log/outcome.hpp"
#include "log/record.hpp"
#include "util/error.hpp"

namespace kestrune {

// One record on its way: what the transport rendered from it, and its delivery ticket.
struct Parcel {
  std::string bytes;
  std::size_t mark = 0;  // a place in bytes the transport keeps for itself (a value set at sending)
  std::uint64_t ticket = 0;
};

// Tells the runtime the final outcome of a parcel that a send left in flight.
using SettleInFlight = std::function<void(std::uint64_t ticket, const Outcome& outcome)>;

// What an output does on the wire, and nothing more: render a record, open, send a batch, close.
// The runtime (outputs/runtime/output_runtime.hpp) calls it from one sender thread, except for
// render() (the logging thread, one caller at a time) and interrupt() (any thread). A transport
// never logs, never waits on its own beyond one exchange's time limit, never retries and never
// reads the configuration: the runtime decides when to try again and tells what went wrong.
class Transport {
 public:
  virtual ~Transport() = default;

  // Names the receiver in what the runtime tells: "tcp 127.0.0.1:5000".
  virtual std::string address() const = 0;
  // Whether opening proves the receiver is there (a stream connection), so a receiver that was
  // down is known back without a record to send.
  virtual bool connects() const { return false; }

  // Renders the record into parcel.bytes (reused: clear it first); false when the record is not
  // sent at all (it then counts as delivered).
  virtual bool render(const Record& record, Parcel& parcel) = 0;

  virtual bool isOpen() const = 0;
  virtual Result<void> open() = 0;
  // Sends the parcels and sets outcomes[i] for parcels[i]: Delivered, Retry (the receiver or the
  // way to it failed: the runtime closes and tries again later), Rejected (this parcel will never
  // be taken), or Queued: sent and in flight until the receiver confirms it (settled by poll()).
  virtual void send(std::span<Parcel> parcels, std::span<Outcome> outcomes) = 0;
  // Settles what has become known of the parcels in flight.
  virtual void poll(const SettleInFlight& /*settle*/) {}
  // Whether the receiver confirms parcels in flight by itself, so that poll() is worth calling
  // while nothing is sent; otherwise only a later send or settleNow() proves them.
  virtual bool confirmsOnItsOwn() const { return true; }
  // Proves what is in flight at once if it can (a flush waits on nothing else), at the cost of
  // the connection: RELP closes the session in order, which the server answers only after every
  // message before it.
  virtual void settleNow(const SettleInFlight& /*settle*/) {}
  // Closes the connection; parcels still in flight are settled (not confirmed: Retry).
  virtual void close(const SettleInFlight& settle) = 0;
  // From any thread: an open or send under way gives up as soon as it can (a stop).
  virtual void interrupt() {}
};

using TransportPtr = std::unique_ptr<Transport>;

}  // namespace kestrune
