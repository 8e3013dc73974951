#pragma once
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace kestrune::kafkamock {

// A cluster of mock brokers speaking the Kafka protocol on loopback ports, with one topic made.
class MockCluster {
 public:
  static Result<std::unique_ptr<MockCluster>> start(int brokers, const std::string& topic,
                                                    int partitions);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "127.0.0.1:port,..." for bootstrap.servers.
  std::string bootstraps() const;
  const std::string& topic() const { return topic_; }
  int partitions() const { return partitions_; }
  rd_kafka_mock_cluster_t* get() { return cluster_; }

  // Faults, as the mock offers them. Broker ids count from 1.
  void setDown(int broker);
  void setUp(int broker);
  void setLeader(int partition, int broker);
  // The next `count` produce requests fail with `error`.
  void failProduceRequests(std::size_t count, rd_kafka_resp_err_t error);

 private:
  MockCluster() = default;
  rd_kafka_t* host_ = nullptr;  // the mock lives on a client instance
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string topic_;
  int partitions_ = 0;
};

// One message as a consumer read it.
struct Message {
  std::int32_t partition = 0;
  std::string key;
  bool has_key = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string value;
};

// "<partition>\t<key or ->\t<name=value,...>\t<value>": one line per message, no line feed.
std::string messageLine(const Message& message);

// Reads every partition of a topic from its beginning.
class TopicReader {
 public:
  static Result<std::unique_ptr<TopicReader>> open(const std::string& bootstraps,
                                                   const std::string& topic, int partitions);
  ~TopicReader();
  TopicReader(const TopicReader&) = delete;
  TopicReader& operator=(const TopicReader&) = delete;

  // Hands each message that arrives within `wait` to `take`; how many there were.
  std::size_t read(std::chrono::milliseconds wait, const std::function<void(const Message&)>& take);

 private:
  TopicReader() = default;
  rd_kafka_t* consumer_ = nullptr;
};

}  // namespace kestrune::kafkamock
