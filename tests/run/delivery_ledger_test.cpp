#include "run/delivery_ledger.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// What one output answers for one ticket, in the order it happens.
struct Step {
  enum class Kind { Returned, Settled, Fired } kind;
  std::uint64_t ticket;
  Delivery delivery = Delivery::Delivered;
};

TEST(DeliveryLedger, TheFirstRecordNotDeliveredHoldsAndOneFailedForGoodIsPassed) {
  using K = Step::Kind;
  struct Case {
    std::string name;
    std::vector<Step> steps;  // tickets 1..3 are opened first
    std::optional<std::uint64_t> first_undelivered;
    bool failed = false;  // a failure worth retrying was noted
  };
  const Case cases[] = {
      {"every record delivered on the spot",
       {{K::Returned, 1},
        {K::Fired, 1},
        {K::Returned, 2},
        {K::Fired, 2},
        {K::Returned, 3},
        {K::Fired, 3}},
       std::nullopt},
      {"queued records settled later",
       {{K::Returned, 1, Delivery::Queued},
        {K::Fired, 1},
        {K::Returned, 2, Delivery::Queued},
        {K::Fired, 2},
        {K::Returned, 3},
        {K::Fired, 3},
        {K::Settled, 1},
        {K::Settled, 2}},
       std::nullopt},
      {"a queued record still out holds there",
       {{K::Returned, 1},
        {K::Fired, 1},
        {K::Returned, 2, Delivery::Queued},
        {K::Fired, 2},
        {K::Returned, 3},
        {K::Fired, 3}},
       2},
      {"settled before fire() returned",
       {{K::Settled, 1},
        {K::Returned, 1, Delivery::Queued},
        {K::Fired, 1},
        {K::Returned, 2},
        {K::Fired, 2},
        {K::Returned, 3},
        {K::Fired, 3}},
       std::nullopt},
      {"a failure worth retrying holds at its record",
       {{K::Returned, 1},
        {K::Fired, 1},
        {K::Returned, 2},
        {K::Fired, 2},
        {K::Returned, 3, Delivery::Queued},
        {K::Fired, 3},
        {K::Settled, 3, Delivery::Retry}},
       3,
       true},
      {"the earlier of two failures",
       {{K::Returned, 1},
        {K::Fired, 1},
        {K::Returned, 2, Delivery::Retry},
        {K::Fired, 2},
        {K::Returned, 3, Delivery::Retry},
        {K::Fired, 3}},
       2,
       true},
      {"failed for good is passed",
       {{K::Returned, 1},
        {K::Fired, 1},
        {K::Returned, 2, Delivery::Rejected},
        {K::Fired, 2},
        {K::Returned, 3, Delivery::Queued},
        {K::Fired, 3},
        {K::Settled, 3, Delivery::Rejected}},
       std::nullopt},
      {"a record not yet fired is not delivered",
       {{K::Returned, 1}, {K::Fired, 1}, {K::Returned, 2}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryLedger ledger;
    ledger.track(true);
    const std::uint64_t first = ledger.open();
    ledger.open();
    ledger.open();
    for (const auto& step : c.steps) {
      const std::uint64_t ticket = first + step.ticket - 1;
      const Outcome outcome{step.delivery, Error{"why"}};
      switch (step.kind) {
        case K::Returned:
          ledger.returned("out", ticket, outcome);
          break;
        case K::Settled:
          ledger.settled("out", ticket, outcome);
          break;
        case K::Fired:
          ledger.fired(ticket);
          break;
      }
    }
    const auto undelivered = ledger.firstUndelivered();
    ASSERT_EQ(undelivered.has_value(), c.first_undelivered.has_value());
    if (undelivered) {
      EXPECT_EQ(*undelivered, first + *c.first_undelivered - 1);
    }
    EXPECT_EQ(ledger.firstFailure().has_value(), c.failed);
    if (c.failed) {
      EXPECT_EQ(ledger.firstFailure()->output, "out");
    }
    ledger.clear();
    EXPECT_FALSE(ledger.firstUndelivered()) << "a new cycle starts clean";
  }
}

TEST(DeliveryLedger, OffItHandsOutNoTickets) {
  DeliveryLedger ledger;
  EXPECT_EQ(ledger.open(), 0u);
  ledger.returned("out", 0, Outcome::retry(Error{"refused"}));
  EXPECT_FALSE(ledger.firstUndelivered());
  EXPECT_FALSE(ledger.firstFailure());
}

}  // namespace
}  // namespace kestrune
