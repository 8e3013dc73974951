#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "log/hook.hpp"
#include "outputs/output_env.hpp"
#include "util/error.hpp"

namespace kestrune {

// Where a Kafka output produces to and how it authenticates. Empty texts leave librdkafka's own
// default in place.
struct KafkaSettings {
  std::string brokers;  // "host:port,host:port"
  std::string topic;
  std::string client_id;
  std::string compression = "lz4";  // none, gzip, lz4, zstd
  bool tls = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string sasl_mechanism;  // PLAIN, SCRAM-SHA-256, SCRAM-SHA-512; empty: no SASL
  std::string user;
  std::string password;
  // Further librdkafka properties, applied after ours, so an expert may also override them.
  std::vector<std::pair<std::string, std::string>> properties;
  std::size_t queue_messages = 100000;  // librdkafka's queue bound: fire() waits when it is full
  // How often the delivery reports are served, and the step of a wait for room in the queue.
  std::chrono::milliseconds poll_interval{50};
};

// Produces every record from panic to debug as one message: the value is the record's JSON line
// without its line feed, the key the record's "id" field when it has one (an event's updates stay
// in one partition), a "level" header the level name. The producer is idempotent and waits for
// all in-sync replicas, so retries neither lose nor duplicate.
//
// fire() hands the message to librdkafka's bounded queue and answers queued; when the queue is
// full it waits for room, serving delivery reports, until a stop (which fails the record as worth
// retrying and counts it dropped). A thread of the output serves the delivery reports: a record
// is delivered once the cluster acknowledged it; one the cluster refuses for good (too large, not
// authorised) is told with its reason and rejected; any other failure is worth retrying.
// The producer's queue length is kept on the output's queue-length gauge.
//
// Checks the settings and makes the producer; librdkafka checks the properties with its own error
// text. An unreachable cluster is no error: librdkafka connects when it can.
Result<HookPtr> makeKafkaOutput(KafkaSettings settings, OutputEnv env);

}  // namespace kestrune
