#include "outputs/kafka_output.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "log/line_format.hpp"
#include "outputs/runtime/output_health.hpp"
#include "util/append_int.hpp"
#include "util/metrics.hpp"
#include "util/sleep_interrupt.hpp"

namespace kestrune {
namespace {

constexpr std::array<std::string_view, 4> kCodecs{"none", "gzip", "lz4", "zstd"};
constexpr std::array<std::string_view, 3> kSaslMechanisms{"PLAIN", "SCRAM-SHA-256",
                                                          "SCRAM-SHA-512"};

// Refusals the cluster will give again whatever we do: resending cannot help.
constexpr std::array kRefusedForGood{
    RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE,
    RD_KAFKA_RESP_ERR_INVALID_MSG,
    RD_KAFKA_RESP_ERR_INVALID_MSG_SIZE,
    RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE,
    RD_KAFKA_RESP_ERR_INVALID_RECORD,
    RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED,
    RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED,
    RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION,
    RD_KAFKA_RESP_ERR_INVALID_REQUIRED_ACKS,
    RD_KAFKA_RESP_ERR_UNSUPPORTED_FOR_MESSAGE_FORMAT,
    RD_KAFKA_RESP_ERR_UNSUPPORTED_COMPRESSION_TYPE,
};

bool refusedForGood(rd_kafka_resp_err_t err) {
  return std::find(kRefusedForGood.begin(), kRefusedForGood.end(), err) != kRefusedForGood.end();
}

template <std::size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

class KafkaOutput final : public Hook {
 public:
  KafkaOutput(std::string topic, std::string brokers, OutputEnv env,
              std::chrono::milliseconds poll_interval)
      : topic_(std::move(topic)),
        env_(std::move(env)),
        counters_(env_.countersRef()),
        queue_length_(metrics().queueLength(env_.name)),
        poll_ms_(static_cast<int>(std::max<std::int64_t>(1, poll_interval.count()))),
        health_(env_, "kafka " + brokers, RetryPolicy{}) {}

  ~KafkaOutput() override {
    if (!rk_) return;
    stopping_.store(true);
    if (poller_.joinable()) poller_.join();
    // What is still queued fails as worth retrying: purging makes librdkafka report each one.
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_flush(rk_, 1000);
    if (rkt_) rd_kafka_topic_destroy(rkt_);
    rd_kafka_destroy(rk_);
    queue_length_.store(0, std::memory_order_relaxed);
  }

  // Takes the configuration (librdkafka owns it from here on) and starts serving reports.
  Result<void> start(ConfPtr conf) {
    rd_kafka_conf_set_opaque(conf.get(), this);
    rd_kafka_conf_set_dr_msg_cb(conf.get(), &KafkaOutput::onDelivery);
    rd_kafka_conf_set_error_cb(conf.get(), &KafkaOutput::onError);
    rd_kafka_conf_set_log_cb(conf.get(), &KafkaOutput::onLog);
    std::array<char, 512> errstr{};
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr.data(), errstr.size());
    if (!rk_) return fail("kafka: " + std::string(errstr.data()));
    conf.release();  // rd_kafka_new took it
    rkt_ = rd_kafka_topic_new(rk_, topic_.c_str(), nullptr);
    if (!rkt_) {
      return fail("kafka.topic \"" + topic_ + "\": " + rd_kafka_err2str(rd_kafka_last_error()));
    }
    poller_ = std::thread([this] { serveReports(); });
    return {};
  }

  std::span<const Level> levels() const override { return kPanicToDebug; }

  Outcome fire(const Record& record) override {
    std::lock_guard lock(fire_mutex_);
    value_.clear();
    // When the event log writes JSON lines, its line is the value already: only a JSON object
    // starts with a brace (text lines start with a key, console lines with an escape).
    if (record.line.starts_with('{')) {
      value_.assign(record.line);
    } else {
      formatJson(record, value_);
    }
    if (!value_.empty() && value_.back() == '\n') value_.pop_back();
    key_.clear();
    if (const FieldValue* id = record.fields.find("id")) {
      if (const auto* text = std::get_if<std::string>(id)) {
        key_ = *text;
      } else if (const auto* number = std::get_if<std::int64_t>(id)) {
        appendInt(key_, *number);
      }
    }
    const std::string_view level = levelName(record.level);
    bool told_full = false;
    for (;;) {
      const rd_kafka_resp_err_t err = rd_kafka_producev(
          rk_, RD_KAFKA_V_RKT(rkt_), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE(value_.data(), value_.size()),
          RD_KAFKA_V_KEY(key_.empty() ? nullptr : key_.data(), key_.size()),
          RD_KAFKA_V_HEADER("level", level.data(), static_cast<ssize_t>(level.size())),
          RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<std::uintptr_t>(record.ticket))),
          RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return refuse(err);
      if (stopping_.load() || sleepsInterrupted()) {
        bump(counters_.dropped);
        env_.tell(Level::Error, "Kafka queue full at stop: record not handed to the producer");
        env_.settle(record.ticket, Outcome::retry(Error{"kafka: queue full at stop", {}}));
        return Outcome::queued();
      }
      if (!told_full) {
        // Told once per wait: a full queue delays the loop, it loses nothing.
        env_.tell(Level::Warning, "Kafka queue full: waiting for room");
        told_full = true;
      }
      rd_kafka_poll(rk_, poll_ms_);
    }
    return Outcome::queued();
  }

  bool flush(std::chrono::milliseconds limit) override {
    const auto ms = std::clamp<std::int64_t>(limit.count(), 0, INT32_MAX);
    return rd_kafka_flush(rk_, static_cast<int>(ms)) == RD_KAFKA_RESP_ERR_NO_ERROR;
  }

 private:
  // A message librdkafka would not even queue (too large for message.max.bytes, an unknown
  // partition): it will never go, so it is told and passed.
  Outcome refuse(rd_kafka_resp_err_t err) {
    bump(counters_.failed);
    std::string why = "kafka: ";
    why += rd_kafka_err2str(err);
    env_.tell(Level::Error, "Kafka refused a record: " + why);
    return Outcome::rejected(Error{std::move(why), {}});
  }

  void serveReports() {
    while (!stopping_.load(std::memory_order_relaxed)) {
      rd_kafka_poll(rk_, poll_ms_);
      queue_length_.store(rd_kafka_outq_len(rk_), std::memory_order_relaxed);
    }
  }

  // Runs on whichever thread serves the reports (ours, or one in flush()), never under a logger's
  // lock of ours. librdkafka resends on its own within its message timeout; the output only
  // follows the cluster's health: down when it cannot be reached or a record fails for that
  // (told once), back with the next record delivered.
  void delivered(const rd_kafka_message_t& message) {
    const auto ticket =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(message._private));
    if (message.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      bump(counters_.sent);
      {
        std::lock_guard lock(health_mutex_);
        health_.succeeded();
      }
      env_.settle(ticket, Outcome::delivered());
      return;
    }
    bump(counters_.failed);
    std::string why = "kafka: ";
    why += rd_kafka_err2str(message.err);
    if (refusedForGood(message.err)) {
      env_.tellLine("Kafka refused a record for good: " + why);
      env_.settle(ticket, Outcome::rejected(Error{std::move(why), {}}));
      return;
    }
    Error error{std::move(why), {}};
    {
      std::lock_guard lock(health_mutex_);
      health_.failed(error);
      health_.failedWhileDown(1);
    }
    env_.settle(ticket, Outcome::retry(std::move(error)));
  }

  void failedInside(rd_kafka_resp_err_t err, const char* reason) {
    std::string text = "kafka: ";
    text += reason ? reason : rd_kafka_err2str(err);
    // The cluster out of reach: librdkafka says so on every attempt, with the time it took; the
    // outage is told once.
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || err == RD_KAFKA_RESP_ERR__TRANSPORT ||
        err == RD_KAFKA_RESP_ERR__RESOLVE) {
      std::lock_guard lock(health_mutex_);
      health_.failed(Error{std::move(text), {}});
      return;
    }
    std::string line = "Kafka: ";
    line += reason ? reason : rd_kafka_err2str(err);
    std::lock_guard lock(said_mutex_);
    // librdkafka repeats a broker's state on every attempt; one line per change is enough.
    if (line == last_said_) return;
    last_said_ = line;
    env_.tellLine(std::move(line));
  }

  static void onDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
    static_cast<KafkaOutput*>(opaque)->delivered(*message);
  }
  static void onError(rd_kafka_t*, int err, const char* reason, void* opaque) {
    static_cast<KafkaOutput*>(opaque)->failedInside(static_cast<rd_kafka_resp_err_t>(err), reason);
  }
  // librdkafka's own log would go to standard error between the event log's lines; its errors
  // reach us through onError, so its log is left unsaid.
  static void onLog(const rd_kafka_t*, int, const char*, const char*) {}

  const std::string topic_;
  const OutputEnv env_;
  OutputCounters& counters_;
  std::atomic<std::int64_t>& queue_length_;
  const int poll_ms_;

  rd_kafka_t* rk_ = nullptr;
  rd_kafka_topic_t* rkt_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::mutex health_mutex_;
  OutputHealth health_;

  std::mutex fire_mutex_;  // fire() may be reached from more than one logger
  std::string value_;
  std::string key_;

  std::mutex said_mutex_;
  std::string last_said_;

  std::thread poller_;
};

Result<void> set(rd_kafka_conf_t* conf, std::string_view name, const std::string& value) {
  std::array<char, 512> errstr{};
  const std::string key(name);
  if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr.data(), errstr.size()) !=
      RD_KAFKA_CONF_OK) {
    return fail("kafka property " + key + ": " + errstr.data());
  }
  return {};
}

// Ours first, then the expert's, so that a named property there wins.
Result<ConfPtr> configure(const KafkaSettings& s) {
  if (s.topic.empty()) return fail("kafka.topic is empty: name the topic to produce to");
  if (!oneOf(s.compression, kCodecs)) {
    return fail("kafka.compression \"" + s.compression + "\": use none, gzip, lz4 or zstd");
  }
  if (!s.sasl_mechanism.empty() && !oneOf(s.sasl_mechanism, kSaslMechanisms)) {
    return fail("kafka.sasl_mechanism \"" + s.sasl_mechanism +
                "\": use PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512");
  }
  ConfPtr conf(rd_kafka_conf_new());
  const bool sasl = !s.sasl_mechanism.empty();
  std::vector<std::pair<std::string_view, std::string>> ours{
      {"bootstrap.servers", s.brokers},
      {"acks", "all"},
      {"enable.idempotence", "true"},
      {"max.in.flight.requests.per.connection", "5"},  // the most idempotence keeps in order
      {"queue.buffering.max.messages", std::to_string(std::max<std::size_t>(1, s.queue_messages))},
      {"compression.codec", s.compression},
      {"security.protocol",
       s.tls ? (sasl ? "sasl_ssl" : "ssl") : (sasl ? "sasl_plaintext" : "plaintext")},
  };
  if (!s.client_id.empty()) ours.emplace_back("client.id", s.client_id);
  if (!s.ca_file.empty()) ours.emplace_back("ssl.ca.location", s.ca_file);
  if (!s.cert_file.empty()) ours.emplace_back("ssl.certificate.location", s.cert_file);
  if (!s.key_file.empty()) ours.emplace_back("ssl.key.location", s.key_file);
  if (sasl) {
    ours.emplace_back("sasl.mechanisms", s.sasl_mechanism);
    ours.emplace_back("sasl.username", s.user);
    ours.emplace_back("sasl.password", s.password);
  }
  for (const auto& [name, value] : ours) {
    if (auto done = set(conf.get(), name, value); !done) return std::unexpected(done.error());
  }
  for (const auto& [name, value] : s.properties) {
    if (auto done = set(conf.get(), name, value); !done) return std::unexpected(done.error());
  }
  return conf;
}

}  // namespace

Result<HookPtr> makeKafkaOutput(KafkaSettings settings, OutputEnv env) {
  auto conf = configure(settings);
  if (!conf) return std::unexpected(conf.error());
  auto output = std::make_unique<KafkaOutput>(std::move(settings.topic), settings.brokers,
                                              std::move(env), settings.poll_interval);
  if (auto started = output->start(std::move(*conf)); !started) {
    return std::unexpected(started.error());
  }
  return output;
}

}  // namespace kestrune
