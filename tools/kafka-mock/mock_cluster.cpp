/*
 * Runs an in-process mock Kafka cluster with one topic, lets the caller inject broker and produce
 * faults, and reads the topic back as plain messages. Both classes get their librdkafka handle
 * from one helper and own it until destruction. The two are linked only by the bootstrap string,
 * topic name and partition count the caller passes on, so a reader connects over the network
 * protocol like an ordinary client. Setup failures come back as error results, not exceptions.
 */
#include "mock_cluster.hpp"

#include <array>

namespace kestrune::kafkamock {
namespace {

constexpr std::int16_t kProduceApiKey = 0;

// librdkafka's log goes to standard error; a test tool has no use for it.
void quiet(const rd_kafka_t*, int, const char*, const char*) {}

// Applies the properties in order and stops at the first one librdkafka rejects, naming it in the
// error. The caller owns the returned handle.
Result<rd_kafka_t*> client(rd_kafka_type_t type,
                           const std::vector<std::pair<std::string, std::string>>& properties) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, quiet);
  std::array<char, 512> errstr{};
  for (const auto& [name, value] : properties) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr.data(), errstr.size()) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return fail(name + ": " + errstr.data());
    }
  }
  // On success rd_kafka_new takes ownership of conf, so it is destroyed by hand only on the
  // failure paths.
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr.data(), errstr.size());
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return fail(errstr.data());
  }
  return rk;
}

}  // namespace

Result<std::unique_ptr<MockCluster>> MockCluster::start(int brokers, const std::string& topic,
                                                        int partitions) {
  auto host = client(RD_KAFKA_PRODUCER, {});
  if (!host) return std::unexpected(host.error());
  // From here the unique_ptr owns what has been built so far, so each early return below tears it
  // down through the destructor, which accepts a null cluster_.
  std::unique_ptr<MockCluster> made(new MockCluster());
  made->host_ = *host;
  made->cluster_ = rd_kafka_mock_cluster_new(made->host_, brokers);
  if (!made->cluster_) return fail("cannot start the mock cluster");
  made->topic_ = topic;
  made->partitions_ = partitions;
  // The replication factor is capped by the broker count: 1 broker gives 1, 5 brokers give 3.
  const auto err =
      rd_kafka_mock_topic_create(made->cluster_, topic.c_str(), partitions, std::min(brokers, 3));
  if (err) return fail(std::string("create topic: ") + rd_kafka_err2str(err));
  return made;
}

MockCluster::~MockCluster() {
  // The cluster runs on host_, so it has to go before the client instance does.
  if (cluster_) rd_kafka_mock_cluster_destroy(cluster_);
  if (host_) rd_kafka_destroy(host_);
}

std::string MockCluster::bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

void MockCluster::setDown(int broker) { rd_kafka_mock_broker_set_down(cluster_, broker); }
void MockCluster::setUp(int broker) { rd_kafka_mock_broker_set_up(cluster_, broker); }
void MockCluster::setLeader(int partition, int broker) {
  rd_kafka_mock_partition_set_leader(cluster_, topic_.c_str(), partition, broker);
}
void MockCluster::failProduceRequests(std::size_t count, rd_kafka_resp_err_t error) {
  // One entry is used up per produce request, so a count of 3 fails three requests and the fourth
  // is handled normally.
  std::vector<rd_kafka_resp_err_t> errors(count, error);
  rd_kafka_mock_push_request_errors_array(cluster_, kProduceApiKey, errors.size(), errors.data());
}

// A message in partition 2 with no key, headers a=1 and b=2 and value x gives "2\t-\ta=1,b=2\tx".
// A present but empty key leaves its field empty instead of "-", and without headers that field is
// empty too.
std::string messageLine(const Message& m) {
  std::string line = std::to_string(m.partition) + '\t' + (m.has_key ? m.key : "-") + '\t';
  for (std::size_t i = 0; i < m.headers.size(); ++i) {
    if (i) line += ',';
    line += m.headers[i].first + '=' + m.headers[i].second;
  }
  line += '\t';
  line += m.value;
  return line;
}

Result<std::unique_ptr<TopicReader>> TopicReader::open(const std::string& bootstraps,
                                                       const std::string& topic, int partitions) {
  // Auto commit is off so that reading leaves no stored offsets behind, and read_uncommitted also
  // delivers messages from open or aborted transactions.
  auto consumer = client(RD_KAFKA_CONSUMER, {{"bootstrap.servers", bootstraps},
                                             {"group.id", "kafka-mock-reader"},
                                             {"enable.auto.commit", "false"},
                                             {"isolation.level", "read_uncommitted"}});
  if (!consumer) return std::unexpected(consumer.error());
  std::unique_ptr<TopicReader> reader(new TopicReader());
  reader->consumer_ = *consumer;
  // Forwards the main event queue to the consumer queue, so the single poll call in read serves
  // both.
  rd_kafka_poll_set_consumer(reader->consumer_);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    // The add call returns the new list entry, whose offset is set explicitly so that the start
    // position does not depend on committed offsets.
    rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  // Assigning partitions directly avoids a group rebalance. librdkafka copies the list, so it is
  // freed before the result is checked.
  const auto err = rd_kafka_assign(reader->consumer_, list);
  rd_kafka_topic_partition_list_destroy(list);
  if (err) return fail(std::string("assign: ") + rd_kafka_err2str(err));
  return reader;
}

TopicReader::~TopicReader() {
  if (!consumer_) return;
  rd_kafka_consumer_close(consumer_);
  rd_kafka_destroy(consumer_);
}

// The consumer keeps its position, so a later call continues after the last message delivered. A
// zero or negative wait returns 0 without polling.
std::size_t TopicReader::read(std::chrono::milliseconds wait,
                              const std::function<void(const Message&)>& take) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t n = 0;
  for (;;) {
    // The remaining time is recomputed each round, so wait bounds the total polling time, not the
    // gap between messages. With wait 500 and 120 ms spent, the next poll gets at most 380.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return n;
    rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer_, static_cast<int>(left.count()));
    if (!m) return n;
    // Error events are neither passed on nor counted, but they are still destroyed below.
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      Message message;
      message.partition = m->partition;
      message.has_key = m->key != nullptr;
      if (m->key) message.key.assign(static_cast<const char*>(m->key), m->key_len);
      if (m->payload) message.value.assign(static_cast<const char*>(m->payload), m->len);
      rd_kafka_headers_t* headers = nullptr;
      // The headers belong to m, so names and values are copied before m is destroyed. A message
      // without headers returns an error code here and keeps an empty list.
      if (rd_kafka_message_headers(m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        const char* name = nullptr;
        const void* value = nullptr;
        std::size_t size = 0;
        for (std::size_t i = 0; rd_kafka_header_get_all(headers, i, &name, &value, &size) ==
                                RD_KAFKA_RESP_ERR_NO_ERROR;
             ++i) {
          message.headers.emplace_back(name, std::string(static_cast<const char*>(value), size));
        }
      }
      take(message);
      ++n;
    }
    rd_kafka_message_destroy(m);
  }
}

}  // namespace kestrune::kafkamock
