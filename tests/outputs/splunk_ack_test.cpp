// Indexer acknowledgement against a collector written from the HEC protocol: a batch answered
// with an "ackId" is delivered only when the collector says that id is indexed; one never
// acknowledged, or whose channel the collector lost, is posted again; a collector without
// acknowledgement, or one that refuses the query, delivers on its answer.
#include "outputs/splunk_ack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "hec_collector.hpp"
#include "outputs/splunk_output.hpp"
#include "support/output_env.hpp"
#include "support/wait_until.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::HecCollector;

// Covers the four small readers and writers of the acknowledgement exchange. Each parser must tell
// "nothing usable" apart from a real value, since a false result leads the caller down another
// path than id 0 or an empty list.
TEST(SplunkAck, ReadsAndWritesTheCollectorsForms) {
  EXPECT_EQ(parseAckId(R"({"text":"Success","code":0,"ackId":7})"), 7u);
  // Zero is a real id, the first a channel hands out, so an absent id has to be an empty result
  // and not 0.
  EXPECT_EQ(parseAckId(R"({"ackId":0,"text":"Success"})"), 0u);
  // The member missing, a quoted number, a negative number, text that is not JSON and an empty
  // body all give no id.
  for (std::string_view none :
       {R"({"text":"Success","code":0})", R"({"ackId":"7"})", R"({"ackId":-1})", "ok", ""}) {
    EXPECT_FALSE(parseAckId(none)) << none;
  }
  EXPECT_EQ(parseCollectorCode(R"({"text":"ACK is disabled","code":14})"), 14);
  EXPECT_FALSE(parseCollectorCode("<html>"));

  std::string query;
  appendAckQuery(query, {3, 0, 12});
  EXPECT_EQ(query, R"({"acks":[3,0,12]})");

  // Only ids answered true are returned: 3 and 12 come back as numbers, while 0, answered false,
  // is left out and stays waited for.
  EXPECT_EQ(parseAckAnswer(R"({"acks":{"3":true,"0":false,"12":true}})").value(),
            (std::vector<std::uint64_t>{3, 12}));
  // An empty "acks" object is a good answer that acknowledges nothing, and blanks around the
  // object are accepted. It must not be mistaken for a failed query.
  EXPECT_EQ(parseAckAnswer(R"( {"acks":{}} )").value(), std::vector<std::uint64_t>{});
  // An array in place of the object, a key that is not a number, no "acks" member, a cut-off
  // object and an empty body are each an error, not an empty list.
  for (std::string_view bad : {R"({"acks":[1]})", R"({"acks":{"x":true}})", R"({"text":"a"})",
                               R"({"acks":{"1":true)", ""}) {
    EXPECT_FALSE(parseAckAnswer(bad)) << bad;
  }
}

// Walks three batches through the waiting list, each leaving by a different way: acknowledged,
// expired, then taken with the rest. A batch taken once is gone from the list, which is why it
// ends empty.
TEST(SplunkAck, WaitTakesAcknowledgedAndExpiredBatches) {
  SplunkAckWait<int> wait;
  wait.add(4, 10ns, 40);
  wait.add(5, 20ns, 50);
  wait.add(6, 30ns, 60);
  EXPECT_EQ(wait.ids(), (std::vector<std::uint64_t>{4, 5, 6}));
  // Id 9 is not waited for and is passed over; id 5 brings back its own batch, 50.
  auto acknowledged = wait.takeAcknowledged({5, 9});
  ASSERT_EQ(acknowledged.size(), 1u);
  EXPECT_EQ(acknowledged[0].batch, 50);
  // Of the two left, id 4 (10ns) is earlier than 30ns and expires. Id 6 is at exactly 30ns and
  // stays, so the comparison is strict, and takeAll() then finds that one.
  auto expired = wait.takeExpired(30ns);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].id, 4u);
  EXPECT_EQ(wait.takeAll().size(), 1u);
  EXPECT_TRUE(wait.empty());
}

Record eventRecord(std::string message, std::uint64_t ticket) {
  Record record{Level::Info, std::move(message), {}, {}, {}, {}};
  record.ticket = ticket;
  return record;
}

// Shared setup for the delivery tests. The collector is made in each test, because its options
// differ, while the probe that records outcomes, counters and notices belongs to the fixture and
// so outlives the output built in the test body.
class SplunkAckDelivery : public ::testing::Test {
 protected:
  SplunkSettings settings(const HecCollector& collector) const {
    SplunkSettings s;
    s.url = collector.eventUrl();
    s.token = "tok";
    // About twenty polls fit into the 400ms timeout, so an acknowledgement has many chances before
    // a batch counts as lost. Tests that must not see a repost through the timeout raise it to
    // 60s.
    s.ack_poll = 20ms;
    s.ack_timeout = 400ms;
    s.batch_records = 1;  // one post, one ackId per record
    return s;
  }

  // Fires records 1..n, one post each.
  void fire(Hook& output, std::uint64_t n) {
    // The ticket equals the number in the message, so "event-2" can be matched to the outcome of
    // ticket 2. ASSERT_EQ needs a function returning void, and a failure leaves this loop, not the
    // calling test.
    for (std::uint64_t t = 1; t <= n; ++t) {
      ASSERT_EQ(output.fire(eventRecord("event-" + std::to_string(t), t)).delivery,
                Delivery::Queued);
    }
  }

  // Keys the outcomes by ticket so that comparisons do not depend on the order of settling. The
  // duplicate check comes before the assignment, which would otherwise hide a record settled
  // twice.
  std::map<std::uint64_t, Delivery> settledByTicket() const {
    std::map<std::uint64_t, Delivery> got;
    for (const auto& [ticket, outcome] : probe.settled()) {
      EXPECT_EQ(got.count(ticket), 0u) << "settled twice: " << ticket;
      got[ticket] = outcome.delivery;
    }
    return got;
  }

  // Compares whole messages, so "event-1" does not count "event-10".
  static std::size_t count(const std::vector<std::string>& messages, const std::string& m) {
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), m));
  }

  testing::OutputProbe probe{"splunk"};
};

TEST_F(SplunkAckDelivery, LateAcknowledgementsHoldEachBatchUntilItsIdIsIndexed) {
  HecCollector collector({.indexing = false});
  SplunkSettings s = settings(collector);
  s.ack_timeout = 60s;
  auto made = makeSplunkOutput(s, probe.env());
  ASSERT_TRUE(made) << made.error().message;
  Hook& output = **made;
  fire(output, 4);
  ASSERT_TRUE(testing::waitUntil([&] { return collector.messages().size() == 4; }, 10s));
  // The count is taken after all four posts have arrived, and two more queries are awaited because
  // the first may have been built before the last post's answer was read.
  const std::size_t queries = collector.ackQueries();
  ASSERT_TRUE(testing::waitUntil([&] { return collector.ackQueries() >= queries + 2; }, 10s));
  // Posted and answered, asked about, but not indexed yet: nothing is delivered.
  EXPECT_FALSE(output.flush(50ms));
  EXPECT_TRUE(settledByTicket().empty());
  EXPECT_EQ(probe.counters().sent.load(), 0u);
  collector.setIndexing(true);
  EXPECT_TRUE(output.flush(10s));
  const auto settled = settledByTicket();
  EXPECT_EQ(settled, (std::map<std::uint64_t, Delivery>{{1, Delivery::Delivered},
                                                        {2, Delivery::Delivered},
                                                        {3, Delivery::Delivered},
                                                        {4, Delivery::Delivered}}));
  EXPECT_EQ(collector.messages().size(), 4u);  // nothing posted twice
  EXPECT_EQ(probe.counters().sent.load(), 4u);
  // The ack queries went on the posts' channel.
  std::set<std::string> channels;
  for (const auto& r : collector.requests()) channels.insert(r.header("X-Splunk-Request-Channel"));
  EXPECT_EQ(channels.size(), 1u);
}

TEST_F(SplunkAckDelivery, BatchNeverAcknowledgedIsPostedAgainAfterTheTimeout) {
  // Ids start at 0 and each record is its own post, so event-1 gets 0, event-2 gets 1 and event-3
  // gets 2. The repost of event-2 gets a fresh id that is not in the list and can be acknowledged.
  HecCollector collector({.never = {1}});
  auto made = makeSplunkOutput(settings(collector), probe.env());
  ASSERT_TRUE(made) << made.error().message;
  Hook& output = **made;
  fire(output, 3);
  // This flush has to outlast the 400ms timeout, the second post and its acknowledgement.
  EXPECT_TRUE(output.flush(10s));
  const auto messages = collector.messages();
  EXPECT_EQ(count(messages, "event-1"), 1u);
  EXPECT_EQ(count(messages, "event-2"), 2u) << "ackId 1 was never acknowledged";
  EXPECT_EQ(count(messages, "event-3"), 1u);
  // Four posts settle three records: the repost continues the same record and is counted as sent
  // once.
  EXPECT_EQ(settledByTicket().size(), 3u);
  EXPECT_EQ(probe.counters().sent.load(), 3u);
  bool told = false;
  for (const auto& n : probe.notices()) told |= n.message.find("posted again") != std::string::npos;
  EXPECT_TRUE(told);
}

TEST_F(SplunkAckDelivery, LostChannelMeansTheBatchesWaitingArePostedAgain) {
  HecCollector collector({.indexing = false});  // nothing indexed before the loss
  SplunkSettings s = settings(collector);
  s.ack_timeout = 60s;  // the loss, not the timeout, sends them again
  auto made = makeSplunkOutput(s, probe.env());
  ASSERT_TRUE(made) << made.error().message;
  Hook& output = **made;
  fire(output, 2);
  // Both posts answered and asked about: ids count per channel, so a loss between the posts would
  // let the second post's id name the first's too.
  ASSERT_TRUE(testing::waitUntil([&] { return collector.messages().size() == 2; }, 10s));
  const std::size_t queries = collector.ackQueries();
  ASSERT_TRUE(testing::waitUntil([&] { return collector.ackQueries() > queries; }, 10s));
  EXPECT_TRUE(settledByTicket().empty());
  collector.loseChannels();
  // Two first posts and two reposts make four. Indexing is still off here, so no acknowledgement
  // can have settled either record before the loss.
  ASSERT_TRUE(testing::waitUntil([&] { return collector.messages().size() == 4; }, 10s))
      << collector.messages().size();
  EXPECT_EQ(count(collector.messages(), "event-1"), 2u);
  EXPECT_EQ(count(collector.messages(), "event-2"), 2u);
  collector.setIndexing(true);
  EXPECT_TRUE(output.flush(10s));
  EXPECT_EQ(settledByTicket(), (std::map<std::uint64_t, Delivery>{{1, Delivery::Delivered},
                                                                  {2, Delivery::Delivered}}));
}

// Ids count per channel: after a loss the next post's id is one already waited for, which the
// older batch can no longer be acknowledged under.
TEST_F(SplunkAckDelivery, AnIdGivenAgainAfterALostChannelSendsTheOlderBatchAgain) {
  HecCollector collector({.indexing = false});
  SplunkSettings s = settings(collector);
  s.ack_timeout = 60s;
  auto made = makeSplunkOutput(s, probe.env());
  ASSERT_TRUE(made) << made.error().message;
  Hook& output = **made;
  // This post gets id 0. After the channel is lost the count starts over, so the post of event-2
  // can be given 0 as well.
  fire(output, 1);
  ASSERT_TRUE(testing::waitUntil([&] { return collector.messages().size() == 1; }, 10s));
  collector.loseChannels();
  ASSERT_EQ(output.fire(eventRecord("event-2", 2)).delivery, Delivery::Queued);
  // Three messages are event-1, event-2 and event-1 again. The newer batch keeps the id, as the
  // single count of event-2 below confirms.
  ASSERT_TRUE(testing::waitUntil([&] { return collector.messages().size() == 3; }, 10s))
      << collector.messages().size();
  collector.setIndexing(true);
  EXPECT_TRUE(output.flush(10s));
  EXPECT_EQ(count(collector.messages(), "event-1"), 2u);
  EXPECT_EQ(count(collector.messages(), "event-2"), 1u);
  EXPECT_EQ(settledByTicket(), (std::map<std::uint64_t, Delivery>{{1, Delivery::Delivered},
                                                                  {2, Delivery::Delivered}}));
}

TEST_F(SplunkAckDelivery, CollectorWithoutAcknowledgementDeliversOnItsAnswer) {
  struct Case {
    const char* name;
    HecCollector::Options options;
    bool told;
  };
  // Both cases deliver on the 200 answer. They differ in whether there is an id to ask about, and
  // so in whether a refusal of the query is met and told.
  const Case cases[] = {
      {"no ackId", {.ack = false}, false},
      {"ack query refused", {.ack_query_disabled = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A probe for each case keeps the settled records and notices of the first out of the counts
    // of the second.
    testing::OutputProbe local{"splunk"};
    HecCollector collector(c.options);
    auto made = makeSplunkOutput(settings(collector), local.env());
    ASSERT_TRUE(made) << made.error().message;
    Hook& output = **made;
    for (std::uint64_t t = 1; t <= 3; ++t) output.fire(eventRecord("event", t));
    EXPECT_TRUE(output.flush(10s));
    EXPECT_EQ(local.settled().size(), 3u);
    for (const auto& [ticket, outcome] : local.settled()) {
      EXPECT_EQ(outcome.delivery, Delivery::Delivered) << ticket;
    }
    EXPECT_EQ(collector.messages().size(), 3u);
    std::size_t told = 0;
    for (const auto& n : local.notices()) told += n.message.find("refuses") != std::string::npos;
    // Three posts give one notice at most, so the refusal is told once and not for each batch.
    EXPECT_EQ(told, c.told ? 1u : 0u);
    if (!c.told) {
      // Without an "ackId" in the answer there is nothing to ask about, so no query may go out.
      EXPECT_EQ(collector.ackQueries(), 0u);
    }
  }
}

}  // namespace
}  // namespace kestrune
