// The Kafka probe of `kestrune check`: a producer handle made from the kafka.* keys asks the
// brokers for the topic's metadata. Nothing is produced.
#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/store.hpp"
#include "setup/check_probes.hpp"

namespace kestrune {
namespace {

// These deleters let unique_ptr free librdkafka's objects on every early return of the probe.
struct ConfFree {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct HandleFree {
  void operator()(rd_kafka_t* k) const { rd_kafka_destroy(k); }
};
struct MetadataFree {
  void operator()(const rd_kafka_metadata_t* m) const { rd_kafka_metadata_destroy(m); }
};

// The connection properties of the output (not its producing ones), then kafka.properties.
std::vector<std::pair<std::string, std::string>> connectionProperties(const Store& store) {
  const std::string mechanism = store.getString("kafka.sasl_mechanism");
  const bool tls = store.getBool("kafka.tls");
  const bool sasl = !mechanism.empty();
  // TLS and SASL are chosen independently: kafka.tls with a mechanism gives sasl_ssl, without one
  // ssl; a mechanism without TLS gives sasl_plaintext.
  std::vector<std::pair<std::string, std::string>> out{
      {"bootstrap.servers", store.getString("kafka.brokers")},
      {"security.protocol",
       tls ? (sasl ? "sasl_ssl" : "ssl") : (sasl ? "sasl_plaintext" : "plaintext")},
  };
  // An empty setting is left out rather than set to an empty string, so librdkafka keeps its own
  // default.
  auto optional = [&](const char* property, const char* key) {
    if (std::string value = store.getString(key); !value.empty()) {
      out.emplace_back(property, std::move(value));
    }
  };
  optional("client.id", "kafka.client_id");
  optional("ssl.ca.location", "kafka.ca_file");
  optional("ssl.certificate.location", "kafka.cert_file");
  optional("ssl.key.location", "kafka.key_file");
  // Without a mechanism the user and password are not passed on, even when they are set.
  if (sasl) {
    out.emplace_back("sasl.mechanisms", mechanism);
    out.emplace_back("sasl.username", store.getString("kafka.user"));
    out.emplace_back("sasl.password", store.getString("kafka.password"));
  }
  constexpr std::string_view kProperties = "kafka.properties.";
  // Added last because the properties are applied in order: a later value for the same name
  // replaces the earlier one. The prefix is cut off, so kafka.properties.client.id sets client.id.
  for (const auto& key : store.fileKeys()) {
    if (key.starts_with(kProperties)) {
      out.emplace_back(key.substr(kProperties.size()), store.getString(key));
    }
  }
  return out;
}

}  // namespace

ProbeResult probeKafka(const Store& store, std::chrono::milliseconds limit) {
  const std::string topic = store.getString("kafka.topic");
  if (topic.empty()) return fail("kafka.topic is empty: name the topic to produce to");
  std::unique_ptr<rd_kafka_conf_t, ConfFree> conf(rd_kafka_conf_new());
  std::array<char, 512> error{};
  for (const auto& [name, value] : connectionProperties(store)) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), error.data(), error.size()) !=
        RD_KAFKA_CONF_OK) {
      return fail(fmt::format("kafka property {}: {}", name, error.data()));
    }
  }
  // The outcome is this probe's one line; librdkafka's own log lines would repeat it.
  rd_kafka_conf_set_log_cb(conf.get(), [](const rd_kafka_t*, int, const char*, const char*) {});
  // rd_kafka_new takes the configuration only when it succeeds.
  std::unique_ptr<rd_kafka_t, HandleFree> handle(
      rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), error.data(), error.size()));
  if (!handle) return fail(fmt::format("kafka: {}", error.data()));
  // The handle owns the configuration from here on; if conf destroyed it too, it would be freed
  // twice.
  conf.release();
  // Declared after the handle and so destroyed before it, as librdkafka wants topic objects gone
  // before their handle is destroyed.
  std::unique_ptr<rd_kafka_topic_t, decltype(&rd_kafka_topic_destroy)> named(
      rd_kafka_topic_new(handle.get(), topic.c_str(), nullptr), &rd_kafka_topic_destroy);
  if (!named) return fail("kafka topic " + topic + ": " + rd_kafka_err2str(rd_kafka_last_error()));
  const rd_kafka_metadata_t* raw = nullptr;
  // The 0 asks about this topic alone rather than all topics of the cluster. The call blocks for
  // up to the limit, in milliseconds.
  const rd_kafka_resp_err_t asked =
      rd_kafka_metadata(handle.get(), 0, named.get(), &raw, static_cast<int>(limit.count()));
  // Stays null when the request failed, and unique_ptr calls no deleter on null; the error is
  // tested before the metadata is read.
  std::unique_ptr<const rd_kafka_metadata_t, MetadataFree> metadata(raw);
  if (asked != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return fail(fmt::format("metadata of topic {}: {}", topic, rd_kafka_err2str(asked)));
  }
  // Guards the access to topics[0] below.
  if (metadata->topic_cnt < 1) return fail(fmt::format("topic {}: not in the answer", topic));
  const rd_kafka_metadata_topic_t& found = metadata->topics[0];
  // A request that succeeded can still carry an error for the topic itself, such as an unknown
  // topic.
  if (found.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return fail(fmt::format("topic {}: {}", topic, rd_kafka_err2str(found.err)));
  }
  // A partition without a leader has a negative leader id. Leaders 1, -1 and 2 give led = 2, which
  // passes and is reported as "3 partitions, 2 with a leader"; only a count of zero fails, which
  // also covers a topic with no partitions.
  int led = 0;
  for (int i = 0; i < found.partition_cnt; ++i) led += found.partitions[i].leader >= 0 ? 1 : 0;
  if (led == 0) return fail(fmt::format("topic {}: no partition has a leader", topic));
  return fmt::format("topic {}: {} partition{}, {} with a leader; {} broker{}", topic,
                     found.partition_cnt, found.partition_cnt == 1 ? "" : "s", led,
                     metadata->broker_cnt, metadata->broker_cnt == 1 ? "" : "s");
}

}  // namespace kestrune
