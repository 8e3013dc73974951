// The Kafka output against librdkafka's mock cluster: what a consumer reads back is the judge.
#include "outputs/kafka_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "log/line_format.hpp"
#include "mock_cluster.hpp"
#include "support/output_env.hpp"
#include "support/wait_until.hpp"
#include "util/metrics.hpp"
#include "util/sleep_interrupt.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using kafkamock::Message;
using kafkamock::MockCluster;
using kafkamock::TopicReader;

// The same number creates the topic and opens the reader, so messages from each partition are read
// back.
constexpr int kPartitions = 3;

// Builds the `id` field from the ticket, so a test can work out the expected message key from the
// ticket alone: ticket 7 gives an id ending in `/view/7`.
Record eventRecord(std::uint64_t ticket, Level level = Level::Info) {
  Record record;
  record.level = level;
  record.message = "Rogue AP <seen>";
  record.ticket = ticket;
  record.fields.set("id", "https://console.example/events/view/" + std::to_string(ticket));
  record.fields.set("severity", std::int64_t{5});
  return record;
}

// The expected message value is the JSON line without the final character formatJson adds, since
// the Kafka value carries no line end.
std::string jsonValue(const Record& record) {
  std::string line;
  formatJson(record, line);
  line.pop_back();
  return line;
}

// Googletest builds a new fixture object for each test, so the cluster, the messages read and the
// probe start fresh. Outputs are locals of the test bodies and are therefore destroyed before the
// probe and cluster they use.
class KafkaOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MockCluster::start(3, "events", kPartitions);
    // A fatal failure here keeps googletest from running the test body, which is why the tests use
    // `cluster` without checking it.
    ASSERT_TRUE(started) << started.error().message;
    cluster = std::move(*started);
  }

  KafkaSettings settings() const {
    KafkaSettings s;
    s.brokers = cluster->bootstraps();
    s.topic = "events";
    s.client_id = "kestrune-test";
    s.poll_interval = 10ms;
    return s;
  }

  // A fatal assertion cannot be used in a function that returns a value, so a failed set-up is
  // recorded and null comes back. Callers have to assert the result before using it.
  HookPtr make(KafkaSettings s) {
    auto made = makeKafkaOutput(std::move(s), probe.env());
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::move(*made) : nullptr;
  }

  // Reads the topic until `count` messages arrived or the limit passed.
  std::vector<Message> readBack(std::size_t count, std::chrono::milliseconds limit = 20s) {
    // The reader is opened on the first call and kept, so a later call goes on where the last one
    // ended. `got` grows with it: `count` means the total for the test, not the number of new
    // messages.
    if (!reader) {
      auto opened = TopicReader::open(cluster->bootstraps(), "events", kPartitions);
      EXPECT_TRUE(opened) << opened.error().message;
      reader = std::move(*opened);
    }
    // The result of the wait is not used: after the limit the caller gets whatever arrived and has
    // to check the size itself. One read may hand over several messages, so the result can also
    // exceed `count`.
    testing::waitUntil(
        [&] {
          reader->read(50ms, [&](const Message& m) { got.push_back(m); });
          return got.size() >= count;
        },
        limit);
    return got;
  }

  // Keyed by ticket, so a ticket settled twice would show only its last outcome. Tests look
  // tickets up with `at`, which throws when the record has not settled yet.
  std::map<std::uint64_t, Delivery> outcomes() const {
    std::map<std::uint64_t, Delivery> out;
    for (const auto& [ticket, outcome] : probe.settled()) out[ticket] = outcome.delivery;
    return out;
  }

  // `fire` answers Queued before the fate of a record is known; the final outcome reaches the
  // probe later. Wait here before reading outcomes or the counters that depend on them.
  bool settledCount(std::size_t n) const {
    return testing::waitUntil([&] { return probe.settled().size() >= n; }, 20s);
  }

  std::unique_ptr<MockCluster> cluster;
  std::unique_ptr<TopicReader> reader;
  std::vector<Message> got;
  testing::OutputProbe probe{"kafka-test"};
};

TEST_F(KafkaOutputTest, EachRecordIsOneMessageWithItsJsonLineKeyAndLevel) {
  auto output = make(settings());
  ASSERT_TRUE(output);
  EXPECT_EQ(output->levels().size(), 6u) << "panic to debug";
  std::vector<Record> records{eventRecord(1), eventRecord(2, Level::Warning), eventRecord(3)};
  Record plain;  // an error record carries no id: no key
  plain.level = Level::Error;
  plain.message = "Failed to list events";
  records.push_back(plain);
  for (const auto& r : records) EXPECT_EQ(output->fire(r).delivery, Delivery::Queued);
  EXPECT_TRUE(output->flush(10s));

  const auto messages = readBack(records.size());
  ASSERT_EQ(messages.size(), records.size());
  // Kafka keeps order only within a partition, so with three partitions the messages are matched
  // by value, not by position. The values differ because each event has its own id and the plain
  // record has its own text.
  std::map<std::string, Message> by_value;
  for (const auto& m : messages) by_value[m.value] = m;
  for (const auto& r : records) {
    const auto it = by_value.find(jsonValue(r));
    ASSERT_NE(it, by_value.end()) << jsonValue(r);
    const Message& m = it->second;
    if (r.ticket) {
      EXPECT_EQ(m.key, std::get<std::string>(*r.fields.find("id")));
    } else {
      // Checks that the key is absent, which is not the same as a key that is present but empty.
      EXPECT_FALSE(m.has_key);
    }
    ASSERT_EQ(m.headers.size(), 1u);
    EXPECT_EQ(m.headers[0].first, "level");
    EXPECT_EQ(m.headers[0].second, levelName(r.level));
  }
  ASSERT_TRUE(settledCount(records.size()));
  const auto settled = outcomes();
  for (std::uint64_t t : {1, 2, 3}) EXPECT_EQ(settled.at(t), Delivery::Delivered) << t;
  // All four records count as sent, including the plain one, which the loop over tickets 1 to 3
  // does not cover.
  EXPECT_EQ(probe.counters().sent.load(), records.size());
  EXPECT_EQ(probe.counters().failed.load(), 0u);
  EXPECT_NE(metrics().prometheusText(0).find("kestrune_output_queue_length{output=\"kafka-test\"}"),
            std::string::npos);
}

// Each fault the mock can inject, while records flow: none may be lost or written twice.
TEST_F(KafkaOutputTest, BrokerFaultsLoseAndDuplicateNothing) {
  auto output = make(settings());
  ASSERT_TRUE(output);
  constexpr std::uint64_t kRecords = 400;
  for (std::uint64_t t = 1; t <= kRecords; ++t) {
    switch (t) {
      case 50:
        // This broker error is one a producer may retry, so the affected records have to arrive
        // without any help from the test.
        cluster->failProduceRequests(4, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
        break;
      case 120:
        // Partitions 0 and 1 move to brokers 2 and 3 while records flow, so the producer has to
        // find the new leaders.
        cluster->setLeader(0, 2);
        cluster->setLeader(1, 3);
        break;
      case 200:
        // The mock answers this code by closing the connection. The producer then cannot tell
        // whether its request was written, which is the case where a plain retry could write a
        // record twice.
        cluster->failProduceRequests(3, RD_KAFKA_RESP_ERR__TRANSPORT);
        break;
      case 260:
        // The broker is away while tickets 260 to 329 are fired, 70 records in all, and returns
        // just before 330.
        cluster->setDown(1);
        break;
      case 330:
        cluster->setUp(1);
        break;
    }
    output->fire(eventRecord(t));
    if (t % 20 == 0) std::this_thread::sleep_for(5ms);  // let the faults meet requests in flight
  }
  EXPECT_TRUE(output->flush(30s));
  const auto messages = readBack(kRecords, 30s);
  // A multiset keeps repeats, so a lost record shows as a count of 0 and one written twice as 2.
  std::multiset<std::string> keys;
  for (const auto& m : messages) keys.insert(m.key);
  for (std::uint64_t t = 1; t <= kRecords; ++t) {
    const std::string key = std::get<std::string>(*eventRecord(t).fields.find("id"));
    EXPECT_EQ(keys.count(key), 1u) << key;
  }
  EXPECT_EQ(messages.size(), kRecords);
  ASSERT_TRUE(settledCount(kRecords));
  for (const auto& [ticket, delivery] : outcomes()) {
    EXPECT_EQ(delivery, Delivery::Delivered) << ticket;
  }
}

TEST_F(KafkaOutputTest, RefusalsForGoodAreRejectedToldAndCounted) {
  auto s = settings();
  // The limit lies between the two kinds of record used here: the 2000 characters of the first
  // exceed it, while an ordinary event record fits.
  s.properties = {{"message.max.bytes", "1000"}};
  auto output = make(std::move(s));
  ASSERT_TRUE(output);

  // Too large for the producer itself: refused before it is queued.
  Record large = eventRecord(1);
  large.message.assign(2000, 'x');
  const Outcome refused = output->fire(large);
  EXPECT_EQ(refused.delivery, Delivery::Rejected);
  EXPECT_NE(refused.error.message.find("too large"), std::string::npos) << refused.error.message;

  // Refused by the cluster: the delivery report carries the reason.
  cluster->failProduceRequests(1, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  output->fire(eventRecord(2));
  ASSERT_TRUE(settledCount(1));
  const auto settled = probe.settled();
  // The first settled entry is ticket 2: record 1 got its refusal as the return value of `fire`
  // and left no entry here.
  EXPECT_EQ(settled[0].first, 2u);
  EXPECT_EQ(settled[0].second.delivery, Delivery::Rejected);
  EXPECT_NE(settled[0].second.error.message.find("too large"), std::string::npos)
      << settled[0].second.error.message;
  // One failure comes from the producer's own size check and one from the cluster's answer.
  EXPECT_EQ(probe.counters().failed.load(), 2u);
  EXPECT_NE(probe.toldLines().find("Kafka refused a record for good: "), std::string::npos);
  ASSERT_EQ(probe.toldRecords().size(), 1u);
  // `rfind` with position 0 tests for a prefix without searching the rest of the text.
  EXPECT_EQ(probe.toldRecords()[0].rfind("error: Kafka refused a record: ", 0), 0u);

  // The output goes on: the next record is delivered.
  output->fire(eventRecord(3));
  ASSERT_TRUE(settledCount(2)) << probe.toldLines();
  EXPECT_EQ(outcomes().at(3), Delivery::Delivered);
}

// A full queue holds the caller until there is room, and a stop lets it go without a silent loss.
TEST_F(KafkaOutputTest, FullQueueWaitsForRoomAndAStopEndsTheWait) {
  // With all three brokers down nothing can leave the queue, so records 1 and 2 fill its two
  // places and the third has to wait.
  for (int broker = 1; broker <= 3; ++broker) cluster->setDown(broker);
  auto s = settings();
  s.queue_messages = 2;
  auto output = make(std::move(s));
  ASSERT_TRUE(output);
  output->fire(eventRecord(1));
  output->fire(eventRecord(2));

  // The cluster's outage is told too; the waits for room are what this test follows.
  const auto toldFull = [&] {
    const auto told = probe.toldRecords();
    return std::count(told.begin(), told.end(), "warning: Kafka queue full: waiting for room");
  };
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    output->fire(eventRecord(3));
    returned = true;
  });
  ASSERT_TRUE(testing::waitUntil([&] { return toldFull() == 1; }, 10s));
  // The notice has been told but the call has not returned, so `fire` is still blocked. Only the
  // brokers coming back make room for it.
  EXPECT_FALSE(returned.load());
  for (int broker = 1; broker <= 3; ++broker) cluster->setUp(broker);
  caller.join();
  EXPECT_TRUE(output->flush(20s));
  ASSERT_TRUE(settledCount(3));
  for (const auto& [ticket, delivery] : outcomes()) EXPECT_EQ(delivery, Delivery::Delivered);

  // Now a stop while waiting: the record is failed as worth retrying and counted dropped.
  for (int broker = 1; broker <= 3; ++broker) cluster->setDown(broker);
  output->fire(eventRecord(4));
  output->fire(eventRecord(5));
  std::thread stopped([&] { output->fire(eventRecord(6)); });
  // The count includes the notice from the first half, so a second one shows that record 6 is now
  // waiting.
  ASSERT_TRUE(testing::waitUntil([&] { return toldFull() >= 2; }, 10s));
  interruptSleeps();
  stopped.join();
  // Resuming comes after the join, so the blocked call has seen the interruption before it is
  // cleared.
  resumeSleeps();
  EXPECT_EQ(probe.counters().dropped.load(), 1u);
  // Read without waiting: the outcome of the interrupted record has to be recorded before `fire`
  // returns.
  EXPECT_EQ(outcomes().at(6), Delivery::Retry);
  for (int broker = 1; broker <= 3; ++broker) cluster->setUp(broker);
}

TEST_F(KafkaOutputTest, UnreachableClusterIsToldDownOnceAndFailsRecordsAsWorthRetrying) {
  KafkaSettings s;
  s.brokers = "127.0.0.1:1";
  s.topic = "events";
  s.poll_interval = 10ms;
  // Librdkafka would otherwise hold an undeliverable message for minutes; 300 ms lets the record
  // time out within the test's wait.
  s.properties = {{"message.timeout.ms", "300"}};
  auto output = make(std::move(s));
  ASSERT_TRUE(output);
  // Being queued says nothing about the cluster: the record is accepted although no broker can be
  // reached.
  EXPECT_EQ(output->fire(eventRecord(7)).delivery, Delivery::Queued);
  ASSERT_TRUE(settledCount(1));
  const auto settled = probe.settled();
  EXPECT_EQ(settled[0].second.delivery, Delivery::Retry);
  EXPECT_NE(settled[0].second.error.message.find("timed out"), std::string::npos)
      << settled[0].second.error.message;
  EXPECT_EQ(probe.counters().failed.load(), 1u);
  EXPECT_FALSE(probe.counters().up.load());
  const auto told = probe.notices();
  ASSERT_EQ(told.size(), 1u) << "librdkafka's repeated connection errors make one line";
  EXPECT_EQ(told[0].message, "Output receiver down; retrying with a growing delay");
  EXPECT_EQ(std::get<std::string>(*told[0].fields.find("address")), "kafka 127.0.0.1:1");
}

// Needs no cluster: an output is created without a connection, so accepted settings succeed even
// though nothing listens at the address. Each case changes one aspect of settings that are
// otherwise valid, so an error can only come from that change.
TEST(KafkaSettingsTest, BadSettingsFailAtStartWithAClearMessage) {
  struct Case {
    const char* what;
    std::function<void(KafkaSettings&)> change;
    const char* error;  // a part of the message; empty: the settings are accepted
  };
  const std::vector<Case> cases{
      {"no topic", [](KafkaSettings& s) { s.topic.clear(); }, "kafka.topic is empty"},
      {"codec", [](KafkaSettings& s) { s.compression = "brotli"; },
       "kafka.compression \"brotli\": use none, gzip, lz4 or zstd"},
      {"every codec", [](KafkaSettings& s) { s.compression = "zstd"; }, ""},
      {"mechanism", [](KafkaSettings& s) { s.sasl_mechanism = "GSSAPI"; },
       "kafka.sasl_mechanism \"GSSAPI\""},
      {"bad value",
       [](KafkaSettings& s) {
         s.properties = {{"linger.ms", "soon"}};
       },
       "kafka property linger.ms: "},
      {"unknown property",
       [](KafkaSettings& s) {
         s.properties = {{"no.such.thing", "1"}};
       },
       "kafka property no.such.thing: No such configuration property"},
      {"expert property",
       [](KafkaSettings& s) {
         s.properties = {{"linger.ms", "20"}};
       },
       ""},
      {"scram",
       [](KafkaSettings& s) {
         s.sasl_mechanism = "SCRAM-SHA-512";
         s.user = "kestrune";
         s.password = "s3cret-pass";
       },
       ""},
      {"tls with a missing CA",
       [](KafkaSettings& s) {
         s.tls = true;
         s.ca_file = "/nonexistent/ca.pem";
       },
       "ssl.ca.location"},
      {"tls with the system roots", [](KafkaSettings& s) { s.tls = true; }, ""},
  };
  for (const auto& c : cases) {
    KafkaSettings s;
    s.brokers = "127.0.0.1:1";
    s.topic = "events";
    c.change(s);
    // Declared before `made`, so the output is destroyed before the probe whose environment it was
    // given.
    testing::OutputProbe probe("kafka-settings");
    auto made = makeKafkaOutput(std::move(s), probe.env());
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(made) << c.what << ": " << made.error().message;
      continue;
    }
    ASSERT_FALSE(made) << c.what;
    EXPECT_NE(made.error().message.find(c.error), std::string::npos)
        << c.what << ": " << made.error().message;
    EXPECT_EQ(made.error().message.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune
