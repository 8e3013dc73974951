/*
 * Runs the output runtime against a scripted receiver and a fake clock, so outages, full queues
 * and late confirmations happen on cue. A test changes the shared Script, fires records into the
 * runtime, and reads back what the transport was given, which outcomes the probe saw settled, and
 * what was counted and told. The Script's mutex guards what the test and the runtime's sender both
 * touch, and its condition variable holds a send at a gate. Delays pass when a test moves the fake
 * clock, usually followed by wake() or a new record, while waits for the sender carry their own
 * time limits. Two tests exercise the retry delay and the health state without a runtime.
 */
#include "outputs/runtime/output_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "support/fake_clock.hpp"
#include "support/output_env.hpp"
#include "support/wait_until.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::OutputProbe;
using testing::waitUntil;

// A receiver's behaviour, scripted: whether opening works, what each parcel's outcome is, and a
// gate that holds a send until the test (or interrupt()) lets it go. It records what it was given.
class ScriptedTransport final : public Transport {
 public:
  // State shared between a test and the transport; take mu before touching it while a runtime
  // exists. Whoever clears hold_sends must also notify changed, or a send waiting at the gate does
  // not look again.
  struct Script {
    std::mutex mu;
    std::condition_variable changed;
    bool connects = true;
    Error open_error;  // set: open() fails
    Delivery answer = Delivery::Delivered;
    bool hold_sends = false;
    bool interrupted = false;
    std::vector<std::size_t> batch_sizes;
    std::vector<std::string> sent;
    std::vector<std::chrono::nanoseconds> opened_at;  // on the clock, each open() called
    // Filled by send() and emptied by poll() as delivered or by close() as lost, so a ticket is
    // settled by one of the two and not by both.
    std::vector<std::uint64_t> flying;                // tickets answered Queued
    std::size_t sends_entered = 0;
    std::size_t closes = 0;
    // Has to be set before the first open(), which reads the time through it; Fixture does this in
    // its constructor.
    Clock* clock = nullptr;
  };

  explicit ScriptedTransport(std::shared_ptr<Script> script) : s_(std::move(script)) {}

  std::string address() const override { return "test 127.0.0.1:9"; }
  // Decides what ends an outage: when true, a successful open() is proof enough that the receiver
  // is back; when false, a send has to succeed first.
  bool connects() const override {
    std::lock_guard lock(s_->mu);
    return s_->connects;
  }
  // Returning false means there is nothing to send for this record, which the runtime answers as
  // delivered without queueing it. The parcel carries the bare message, so byte limits in the
  // tests can be counted from the message text.
  bool render(const Record& record, Parcel& parcel) override {
    if (record.level == Level::Trace) return false;
    parcel.bytes = record.message;
    return true;
  }
  bool isOpen() const override { return open_; }
  Result<void> open() override {
    std::lock_guard lock(s_->mu);
    // Noted before the error check, so failed attempts count too; the tests use this to prove that
    // no attempt was made before its delay had passed.
    s_->opened_at.push_back(s_->clock->monotonic());
    if (!s_->open_error.message.empty()) return std::unexpected(s_->open_error);
    open_ = true;
    return {};
  }
  // Enters, announces itself through sends_entered, then waits at the gate until hold_sends is
  // cleared or interrupt() is called. The wait releases mu, so a test can change the script
  // meanwhile, and the answer used is the one set when the send resumes. With Delivered the
  // outcome is left as the runtime handed it in, and the tests see that settled as delivered. An
  // interruption wins over the scripted answer and gives Retry.
  void send(std::span<Parcel> parcels, std::span<Outcome> outcomes) override {
    std::unique_lock lock(s_->mu);
    ++s_->sends_entered;
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return !s_->hold_sends || s_->interrupted; });
    s_->batch_sizes.push_back(parcels.size());
    for (std::size_t i = 0; i < parcels.size(); ++i) {
      s_->sent.push_back(parcels[i].bytes);
      if (s_->interrupted) {
        outcomes[i] = Outcome::retry(Error{"interrupted", {}});
      } else if (s_->answer == Delivery::Queued) {
        outcomes[i] = Outcome::queued();
        // Remembers the ticket and not the position, because the outcome span belongs to this call
        // while the confirmation comes in a later poll().
        s_->flying.push_back(parcels[i].ticket);
      } else if (s_->answer != Delivery::Delivered) {
        outcomes[i] = {s_->answer, Error{"refused: " + parcels[i].bytes, {}}};
      }
    }
  }
  // Changing the answer away from Queued stands for the confirmation: the next poll settles what
  // is in flight as delivered. The tickets are swapped out under mu and settled after it is
  // released, so the callback does not run with the script locked.
  void poll(const SettleInFlight& settle) override {
    std::vector<std::uint64_t> confirmed;
    {
      std::lock_guard lock(s_->mu);
      if (s_->answer == Delivery::Queued) return;  // not confirmed yet
      confirmed.swap(s_->flying);
    }
    for (auto ticket : confirmed) settle(ticket, Outcome::delivered());
  }
  // Tickets still in flight can no longer be confirmed once the connection is gone, so they are
  // settled as Retry. As in poll(), settling happens after mu is released.
  void close(const SettleInFlight& settle) override {
    std::vector<std::uint64_t> lost;
    {
      std::lock_guard lock(s_->mu);
      ++s_->closes;
      lost.swap(s_->flying);
    }
    for (auto ticket : lost) settle(ticket, Outcome::retry(Error{"closed", {}}));
    open_ = false;
  }
  // The flag is not cleared again, so later sends pass the gate as well and are answered Retry.
  // Setting it under mu before notifying keeps a send that is about to wait from missing it.
  void interrupt() override {
    std::lock_guard lock(s_->mu);
    s_->interrupted = true;
    s_->changed.notify_all();
  }

 private:
  std::shared_ptr<Script> s_;
  bool open_ = false;
};

Record record(std::string message, std::uint64_t ticket = 0, Level level = Level::Info) {
  Record r;
  r.level = level;
  r.message = std::move(message);
  r.ticket = ticket;
  return r;
}

// Ties clock, probe, script and runtime together for one test. Settings and the optional error at
// the start are kept until the first call of runtime(), which builds the runtime from them.
struct Fixture {
  explicit Fixture(RuntimeSettings settings = {}, std::optional<Error> down_at_start = {})
      : probe("test", &clock), script(std::make_shared<ScriptedTransport::Script>()) {
    script->clock = &clock;
    settings_ = std::move(settings);
    down_ = std::move(down_at_start);
  }
  // Made on demand, so a test scripts the receiver first.
  OutputRuntime& runtime() {
    // Later calls return the same runtime, so anything that must hold from its first moment has to
    // be scripted before the first call.
    if (!runtime_) {
      runtime_ = std::make_unique<OutputRuntime>(std::make_unique<ScriptedTransport>(script),
                                                 settings_, probe.env(), down_);
    }
    return *runtime_;
  }
  // Returns by value, so the result is copied while the lock is held and stays valid after the
  // sender goes on changing the script.
  template <class F>
  auto read(F get) {
    std::lock_guard lock(script->mu);
    return get(*script);
  }
  // Changes the script under the lock but notifies nobody; a change that opens the gate must call
  // notify_all itself.
  template <class F>
  void scripted(F change) {
    std::lock_guard lock(script->mu);
    change(*script);
  }
  std::size_t settledCount() const { return probe.settled().size(); }
  // Waits for at least n outcomes, so a test that needs an exact number checks the count
  // afterwards.
  bool waitSettled(std::size_t n) {
    return waitUntil([&] { return settledCount() >= n; }, 10s);
  }
  std::size_t opens() {
    std::lock_guard lock(script->mu);
    return script->opened_at.size();
  }
  std::vector<OutputNotice> told(std::string_view message) const {
    std::vector<OutputNotice> out;
    for (auto& n : probe.notices())
      if (n.message == message) out.push_back(n);
    return out;
  }

  // Declared before the probe because members are built in this order and the probe is given the
  // clock's address.
  FakeClock clock;
  OutputProbe probe;
  std::shared_ptr<ScriptedTransport::Script> script;
  RuntimeSettings settings_;
  std::optional<Error> down_;
  std::unique_ptr<OutputRuntime> runtime_;  // last: its sender uses the rest
};

// Compared with the whole message by told(), so rewording the runtime's notice means changing
// these too.
constexpr std::string_view kDown = "Output receiver down; retrying with a growing delay";
constexpr std::string_view kBack = "Output receiver back";

TEST(RetryPolicy, DoublesFromTheFirstDelayToTheLongest) {
  const RetryPolicy policy;  // the defaults: 1 s doubling to 60 s
  std::vector<std::int64_t> seconds;
  // Zero stands for no delay so far and yields the first delay. From then on each result is fed
  // back in: 32 s would double to 64 s and is cut to 60 s, where it stays.
  std::chrono::nanoseconds delay{0};
  for (int i = 0; i < 9; ++i) {
    delay = policy.next(delay);
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  }
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  const RetryPolicy short_one{.first_delay = 10ms, .longest_delay = 25ms};
  EXPECT_EQ(short_one.next(0ns), 10ms);
  // Doubling 20 ms gives 40 ms, which is cut to the longest delay of 25 ms.
  EXPECT_EQ(short_one.next(20ms), 25ms);
}

TEST(OutputHealth, AttemptsAreDueOnlyAfterTheGrowingDelay) {
  FakeClock clock;
  OutputProbe probe("test", &clock);
  OutputHealth health(probe.env(), "tcp 127.0.0.1:9", RetryPolicy{});
  EXPECT_TRUE(health.due());
  health.failed(Error{"connection refused", {}});
  // Checks both sides of each boundary: 1 ms before the delay ends no attempt is due, and exactly
  // at its end one is. The failure reported at the end of a pass starts the next, doubled delay,
  // so the order inside the loop matters.
  for (const auto delay : {1s, 2s, 4s}) {
    clock.sleep(delay - 1ms);
    EXPECT_FALSE(health.due()) << delay.count();
    EXPECT_EQ(health.untilDue(), 1ms);
    clock.sleep(1ms);
    EXPECT_TRUE(health.due());
    health.failed(Error{"connection refused", {}});
  }
  // Only the first failure of the outage is told.
  EXPECT_EQ(probe.toldRecords(),
            (std::vector<std::string>{std::string("error: ") + std::string(kDown)}));
  EXPECT_FALSE(probe.counters().up.load());
}

TEST(OutputRuntime, AnOutageIsToldOnceAndItsFailuresCountedThenItsEnd) {
  Fixture f;
  f.scripted([](auto& s) { s.open_error = Error{"connection refused", {}}; });
  f.runtime().fire(record("one", 1));
  ASSERT_TRUE(f.waitSettled(1));
  EXPECT_FALSE(f.probe.counters().up.load());
  // Before the next attempt is due, records fail at once without trying the receiver.
  for (std::uint64_t t = 2; t <= 5; ++t) f.runtime().fire(record("more", t));
  ASSERT_TRUE(f.waitSettled(5));
  // Five records failed but the receiver was tried once; the other four were settled with the
  // remembered error.
  EXPECT_EQ(f.opens(), 1u);
  for (const auto& [ticket, outcome] : f.probe.settled()) {
    EXPECT_EQ(outcome.delivery, Delivery::Retry) << ticket;
    EXPECT_EQ(outcome.error.message, "connection refused");
  }
  EXPECT_EQ(f.probe.counters().failed.load(), 5u);

  // The receiver returns; a stream's new connection proves it back without a record.
  f.scripted([](auto& s) { s.open_error = {}; });
  // Three seconds is past the first delay of 1 s, and as nothing else moves the clock it is also
  // the down_seconds expected below.
  f.clock.sleep(3s);
  f.runtime().wake();
  ASSERT_TRUE(waitUntil([&] { return f.probe.counters().up.load(); }, 10s));
  // Waited for separately, so the test does not assume the notice is already out when the up flag
  // turns true.
  ASSERT_TRUE(waitUntil([&] { return !f.told(kBack).empty(); }, 10s));

  const auto down = f.told(kDown);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].level, Level::Error);
  EXPECT_EQ(std::get<std::string>(*down[0].fields.find("output")), "test");
  EXPECT_EQ(std::get<std::string>(*down[0].fields.find("address")), "test 127.0.0.1:9");
  EXPECT_EQ(std::get<Error>(*down[0].fields.find("error")).message, "connection refused");
  const auto back = f.told(kBack);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(*back[0].fields.find("down_seconds")), 3);
  EXPECT_EQ(std::get<std::int64_t>(*back[0].fields.find("records_failed_while_down")), 5);
  EXPECT_EQ(f.probe.notices().size(), 2u);  // nothing told per record

  f.runtime().fire(record("after", 6));
  ASSERT_TRUE(f.waitSettled(6));
  EXPECT_EQ(f.probe.settled().back().second.delivery, Delivery::Delivered);
}

TEST(OutputRuntime, WithoutAConnectionTheNextSendProvesTheReceiverBack) {
  Fixture f;
  f.scripted([](auto& s) {
    s.connects = false;
    s.answer = Delivery::Retry;
  });
  f.runtime().fire(record("lost", 1));
  ASSERT_TRUE(f.waitSettled(1));
  EXPECT_FALSE(f.probe.counters().up.load());
  // Sent once more at once on a new connection, then the receiver counts as down.
  EXPECT_EQ(f.read([](auto& s) { return s.sent; }), (std::vector<std::string>{"lost", "lost"}));
  // One close for each failed send: the first clears the way for the new connection, the second
  // ends the retry.
  EXPECT_EQ(f.read([](auto& s) { return s.closes; }), 2u);
  f.scripted([](auto& s) { s.answer = Delivery::Delivered; });
  f.clock.sleep(1s);
  f.runtime().fire(record("through", 2));
  ASSERT_TRUE(f.waitSettled(2));
  EXPECT_EQ(f.probe.settled().back().second.delivery, Delivery::Delivered);
  EXPECT_TRUE(f.probe.counters().up.load());
  EXPECT_EQ(f.told(kBack).size(), 1u);
}

// No record takes part in a failed connection: held records wait for the attempt that works.
TEST(OutputRuntime, RecordsHeldWhileDownWaitForTheNextAttempt) {
  // With hold_while_down a record stays queued during an outage instead of being settled as Retry,
  // so a flush runs into its limit and no failure is counted.
  Fixture f({.hold_while_down = true});
  f.scripted([](auto& s) { s.open_error = Error{"connection refused", {}}; });
  f.runtime().fire(record("first", 1));
  ASSERT_TRUE(waitUntil([&] { return f.opens() == 1; }, 10s));
  f.runtime().fire(record("second", 2));
  EXPECT_FALSE(f.runtime().flush(20ms));  // waiting in the queue, not failed
  EXPECT_EQ(f.settledCount(), 0u);
  EXPECT_EQ(f.opens(), 1u) << "no attempt before the delay";
  EXPECT_FALSE(f.probe.counters().up.load());

  f.scripted([](auto& s) { s.open_error = {}; });
  f.clock.sleep(1s);
  f.runtime().wake();
  ASSERT_TRUE(f.runtime().flush(10s));
  ASSERT_EQ(f.settledCount(), 2u);
  for (const auto& [ticket, outcome] : f.probe.settled()) {
    EXPECT_EQ(outcome.delivery, Delivery::Delivered) << ticket;
  }
  EXPECT_EQ(f.read([](auto& s) { return s.sent; }), (std::vector<std::string>{"first", "second"}));
  const auto back = f.told(kBack);
  ASSERT_EQ(back.size(), 1u);
  // Both records outlasted the outage in the queue, so the notice of its end reports no failed
  // ones.
  EXPECT_EQ(std::get<std::int64_t>(*back[0].fields.find("records_failed_while_down")), 0);
}

TEST(OutputRuntime, DownAtStartWaitsTheFirstDelayAndIsNotToldAgain) {
  Fixture f({}, Error{"connection refused", {}});
  // Builds the runtime before any record is fired, since the next check is about the state it
  // starts in.
  f.runtime();
  EXPECT_FALSE(f.probe.counters().up.load());
  f.runtime().fire(record("early", 1));
  ASSERT_TRUE(f.waitSettled(1));
  // The outage handed in at the start already has its delay running, so the record is settled
  // without the receiver being tried.
  EXPECT_EQ(f.opens(), 0u);
  f.clock.sleep(1s);
  f.runtime().wake();
  ASSERT_TRUE(waitUntil([&] { return f.probe.counters().up.load(); }, 10s));
  EXPECT_TRUE(f.told(kDown).empty());
  EXPECT_EQ(f.told(kBack).size(), 1u);
}

TEST(OutputRuntime, ARejectedRecordIsToldAloneAndTheReceiverStaysUp) {
  Fixture f;
  // A rejection concerns the record and not the receiver: it is told with its own reason, counted
  // as failed, and starts no outage.
  f.scripted([](auto& s) { s.answer = Delivery::Rejected; });
  f.runtime().fire(record("too large", 1));
  ASSERT_TRUE(f.waitSettled(1));
  EXPECT_EQ(f.probe.settled()[0].second.delivery, Delivery::Rejected);
  EXPECT_TRUE(f.probe.counters().up.load());
  EXPECT_EQ(f.probe.toldLines(), "refused: too large\n");
  EXPECT_EQ(f.probe.counters().failed.load(), 1u);
}

TEST(OutputRuntime, BatchesWhatIsQueuedWithinItsBounds) {
  Fixture f({.batch_records = 3, .batch_bytes = 10});
  f.scripted([](auto& s) { s.hold_sends = true; });
  f.runtime().fire(record("first", 1));
  // Once the send has been entered, its batch is fixed at the one record, so what is fired next
  // can only land in later batches.
  ASSERT_TRUE(waitUntil([&] { return f.read([](auto& s) { return s.sends_entered; }) == 1; }, 10s));
  // Queued while the first send is held: at most three a batch, at most about 10 bytes (one
  // record at least).
  for (const char* m : {"a", "b", "c", "d", "0123456789ab", "e"}) f.runtime().fire(record(m, 2));
  f.scripted([](auto& s) {
    s.hold_sends = false;
    s.changed.notify_all();
  });
  ASSERT_TRUE(f.runtime().flush(10s));
  // After "first" alone, a, b and c reach the limit of three records. Then d is sent alone,
  // because 1 + 12 bytes would pass 10; the 12-byte record goes alone although it is over the
  // limit, and e no longer fits beside it.
  EXPECT_EQ(f.read([](auto& s) { return s.batch_sizes; }),
            (std::vector<std::size_t>{1, 3, 1, 1, 1}));
  EXPECT_EQ(f.read([](auto& s) { return s.sent; }),
            (std::vector<std::string>{"first", "a", "b", "c", "d", "0123456789ab", "e"}));
  EXPECT_EQ(f.probe.counters().sent.load(), 7u);
}

TEST(OutputRuntime, AFullQueueDropsNewRecordsCountedAndToldPerRun) {
  Fixture f({.capacity = 2, .when_full = OverflowPolicy::DropNew, .display_name = "Logstash"});
  f.scripted([](auto& s) { s.hold_sends = true; });
  f.runtime().fire(record("held", 1));
  ASSERT_TRUE(waitUntil([&] { return f.read([](auto& s) { return s.sends_entered; }) == 1; }, 10s));
  // The held record has left the queue, so tickets 2 and 3 fill its two places and 4, 5 and 6 are
  // dropped. fire() still answers Queued for those; their failure arrives through the settled
  // outcomes.
  for (std::uint64_t t = 2; t <= 6; ++t) {
    EXPECT_EQ(f.runtime().fire(record("r", t)).delivery, Delivery::Queued);
  }
  EXPECT_EQ(f.probe.counters().dropped.load(), 3u);
  EXPECT_EQ(f.probe.toldRecords(),
            (std::vector<std::string>{
                "error: Logstash queue full: dropping records until there is room"}));
  f.scripted([](auto& s) {
    s.hold_sends = false;
    s.changed.notify_all();
  });
  ASSERT_TRUE(f.runtime().flush(10s));
  f.runtime().fire(record("room again", 7));
  ASSERT_TRUE(f.runtime().flush(10s));
  // A run of drops gives two notices: one when it begins, and one with the total once there is
  // room again.
  EXPECT_EQ(f.probe.toldRecords().back(), "error: Logstash queue full: 3 records dropped");
  std::size_t retried = 0;
  for (const auto& [ticket, outcome] : f.probe.settled()) retried += outcome.failed();
  EXPECT_EQ(retried, 3u);  // the dropped ones, settled as worth retrying
  EXPECT_EQ(f.probe.settled().size(), 7u);
}

TEST(OutputRuntime, AFullQueueHoldsTheCallerUntilRoomOrTheStop) {
  // Declared before the fixture so that it outlives the runtime, which reads it through the
  // stopping callback.
  std::atomic<bool> stopping{false};
  Fixture f({.capacity = 1, .when_full = OverflowPolicy::Block, .stop_slice = 5ms});
  f.probe.setStopping([&] { return stopping.load(); });
  f.scripted([](auto& s) { s.hold_sends = true; });
  f.runtime().fire(record("held", 1));
  ASSERT_TRUE(waitUntil([&] { return f.read([](auto& s) { return s.sends_entered; }) == 1; }, 10s));
  f.runtime().fire(record("queued", 2));
  auto waiting = std::async(std::launch::async, [&] { return f.runtime().fire(record("w", 3)); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);  // it waits for room
  // Setting the flag wakes nobody, so the blocked caller has to notice it by itself; it then gives
  // up its record with Retry, which counts as dropped.
  stopping = true;
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const Outcome outcome = waiting.get();
  EXPECT_EQ(outcome.delivery, Delivery::Retry);
  EXPECT_EQ(f.probe.counters().dropped.load(), 1u);
}

TEST(OutputRuntime, AHungReceiverHoldsNeitherTheFlushPastItsLimitNorTheStop) {
  Fixture f;
  f.scripted([](auto& s) { s.hold_sends = true; });
  f.runtime().fire(record("stuck", 1));
  f.runtime().fire(record("behind", 2));
  ASSERT_TRUE(waitUntil([&] { return f.read([](auto& s) { return s.sends_entered; }) == 1; }, 10s));
  // Measured on the steady clock because the fake one stands still here; 5 s leaves a slow machine
  // ample slack over the 100 ms limit.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.runtime().flush(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  f.runtime().stop();  // interrupts the send; the record behind it is dropped, settled
  EXPECT_TRUE(f.read([](auto& s) { return s.interrupted; }));
  // Checked without waiting: stop() has to have settled both records by the time it returns.
  ASSERT_EQ(f.probe.settled().size(), 2u);
  for (const auto& [ticket, outcome] : f.probe.settled()) EXPECT_TRUE(outcome.failed()) << ticket;
  EXPECT_EQ(f.probe.counters().dropped.load(), 1u);
  EXPECT_EQ(f.runtime().fire(record("late", 3)).delivery, Delivery::Retry);
}

TEST(OutputRuntime, RecordsInFlightAreSettledWhenConfirmedOrLostWithTheConnection) {
  Fixture f({.poll_interval = 1ms});
  f.scripted([](auto& s) { s.answer = Delivery::Queued; });
  f.runtime().fire(record("a", 1));
  f.runtime().fire(record("b", 2));
  // Both sends must be over before the answer changes; a later one would be answered Delivered
  // directly and never be in flight.
  ASSERT_TRUE(waitUntil([&] { return f.read([](auto& s) { return s.sent.size(); }) == 2; }, 10s));
  EXPECT_FALSE(f.runtime().flush(20ms));  // sent, not yet confirmed
  EXPECT_EQ(f.settledCount(), 0u);
  f.scripted([](auto& s) { s.answer = Delivery::Delivered; });  // the confirmation comes
  ASSERT_TRUE(f.runtime().flush(10s));
  ASSERT_EQ(f.settledCount(), 2u);
  EXPECT_EQ(f.probe.settled()[0].second.delivery, Delivery::Delivered);

  f.scripted([](auto& s) { s.answer = Delivery::Queued; });
  f.runtime().fire(record("c", 3));
  ASSERT_TRUE(waitUntil([&] { return f.read([](auto& s) { return s.sent.size(); }) == 3; }, 10s));
  f.runtime().stop();  // the connection closes before a confirmation: worth retrying
  ASSERT_EQ(f.settledCount(), 3u);
  EXPECT_EQ(f.probe.settled()[2].second.delivery, Delivery::Retry);
}

TEST(OutputRuntime, ATraceRecordTheTransportSkipsIsDeliveredAtOnce) {
  Fixture f;
  // The outcome comes straight from fire(), because render() declines Trace records and leaves
  // nothing to queue.
  EXPECT_EQ(f.runtime().fire(record("t", 1, Level::Trace)).delivery, Delivery::Delivered);
  EXPECT_TRUE(f.runtime().flush(1s));
  EXPECT_TRUE(f.read([](auto& s) { return s.sent; }).empty());
}

}  // namespace
}  // namespace kestrune
