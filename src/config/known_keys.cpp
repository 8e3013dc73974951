/*
 * Holds a table of configuration keys with their defaults, help texts and accepted values, and
 * answers questions about key names from it. Small builder functions make the rows, table()
 * assembles them once, and the functions after it only read them. findKnownKey knows exact names,
 * isKnownKey adds the derived ones, and nearestKnownKey looks for the closest spelling.
 * setKnownDefaults passes the defaults on to a Store.
 */
#include "config/known_keys.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "config/store.hpp"
#include "util/edit_distance.hpp"
#include "util/path_join.hpp"

namespace kestrune {
namespace {

// Accepted only after the name of a secret: `api.key_file` is known through `api.key`, while
// `sleep_file` is not. Rows such as `kafka.ca_file` have the ending in their own name and match
// exactly.
constexpr std::string_view kFileSuffix = "_file";

// The customer API's built-in address: its server and the root of the API under it.
constexpr std::string_view BaseURL = "https://api.quillon.cloud/";
constexpr std::string_view APIEndpoint = "/apiv1/customer/";

std::string defaultApiUrl() {
  // The slashes at the end of the base go because the path joined on below is rooted at "/";
  // keeping them would put a double slash after the host.
  std::string_view base = BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + cleanJoin({"/", APIEndpoint});
}

KnownKey key(std::string_view name, Value fallback, std::string_view help, ValueRule rule = {}) {
  // The values are positional: the third is the secret flag and the fifth the map flag. A field
  // inserted into KnownKey before them would shift the meaning of every row.
  return KnownKey{name, std::move(fallback), false, help, false, rule};
}

// The secret flag also makes the name with kFileSuffix a known key and a candidate for
// nearestKnownKey. There is no rule parameter, so secrets keep the default rule.
KnownKey secret(std::string_view name, Value fallback, std::string_view help) {
  return KnownKey{name, std::move(fallback), true, help};
}

Value text(std::string v) { return Value::ofText(std::move(v)); }
Value integer(std::int64_t v) { return Value::ofInteger(v); }
// As a fallback this means no default at all: setKnownDefaults passes over it, whereas text("") is
// set as an empty text.
Value none() { return Value{}; }
Value boolean(bool v) { return Value::ofBoolean(v); }

// A table of names the program does not list, such as librdkafka's own properties.
KnownKey map(std::string_view name, std::string_view help) {
  // The map flag lets isKnownKey accept names below this one. The null fallback leaves the table
  // without a default.
  return KnownKey{name, none(), false, help, true};
}

// What typed keys accept. A plain number in a duration counts `unit`s; the bounds are of what the
// value names, in nanoseconds.
constexpr std::int64_t kSecond = 1'000'000'000, kMinute = 60 * kSecond, kHour = 60 * kMinute,
                       kDay = 24 * kHour;

// The bounds are plain numbers in the key's own terms, such as 1 and 10 for a severity; wait()
// takes nanoseconds instead.
constexpr ValueRule whole(std::int64_t min, std::int64_t max, std::string_view hint) {
  return {.type = ValueRule::Type::Integer, .min = min, .max = max, .hint = hint};
}
// Leaves out port 0; 65535 is the largest number a 16-bit port can hold.
constexpr ValueRule port(std::string_view hint) { return whole(1, 65535, hint); }
// min and max stay in nanoseconds whatever the unit is. For `sleep` the unit is one second, so a
// plain 30 means 30 s, and the bounds kSecond / 1000 and kDay are 1,000,000 ns (1 ms) and
// 86,400,000,000,000 ns. For `subminutes` the unit is a minute, so a plain 15 means 15 minutes.
constexpr ValueRule wait(std::chrono::nanoseconds unit, std::int64_t min, std::int64_t max,
                         std::string_view hint) {
  return {.type = ValueRule::Type::Duration, .min = min, .max = max, .unit = unit, .hint = hint};
}
constexpr ValueRule flag() {
  return {.type = ValueRule::Type::Boolean, .hint = "write true or false"};
}
// The rule refers to the choices through a span and does not copy them, so the array must live as
// long as the rule. The arrays below are at namespace scope for that reason and last for the whole
// run.
constexpr ValueRule oneOf(std::span<const std::string_view> choices, std::string_view hint = {}) {
  return {.type = ValueRule::Type::Choice, .choices = choices, .hint = hint};
}

constexpr std::string_view kDeliveryModes[] = {"at-most-once", "at-least-once"};
constexpr std::string_view kOutputFormats[] = {"", "text", "json"};
constexpr std::string_view kSyslogFormats[] = {"", "cef"};
// Empty sends to the local syslog daemon.
constexpr std::string_view kSyslogProtos[] = {"udp",  "tcp",  "udp4", "tcp4",
                                              "udp6", "tcp6", "relp", ""};
constexpr std::string_view kSyslogFramings[] = {"lf", "octet-counted"};
constexpr std::string_view kLogstashProtos[] = {"tcp", "udp", "tcp4", "tcp6", "udp4", "udp6"};
constexpr std::string_view kKafkaCodecs[] = {"none", "gzip", "lz4", "zstd"};
constexpr std::string_view kSaslMechanisms[] = {"", "PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"};

// Built on first use: the API root's default is joined from the built-in addresses.
const std::vector<KnownKey>& table() {
  // A local static is initialised once, even if several threads make the first call together, and
  // lives until the program ends. The pointers and spans given out below rely on that and on the
  // vector staying const, since growth would move the rows. Names must be unique, because
  // findKnownKey stops at the first match.
  static const std::vector<KnownKey> rows{
      key("api.url", text(defaultApiUrl()), "root address of the customer API"),
      secret("api.key", none(), "API key for sign-in (required)"),
      key("api.proxy", text(""), "proxy for API calls; empty means none"),
      key("api.max_answer_bytes", integer(std::int64_t{1} << 30),
          "largest answer taken, counted after decompression",
          whole(1, std::int64_t{1} << 40, "write a byte count such as 1073741824")),
      key("api.late_events", integer(30),
          "seconds an event may be recorded late and still be fetched",
          wait(std::chrono::seconds(1), 0, kDay, "write 30 or 30s")),
      key("minimum_severity", integer(1), "lowest event severity requested (1 to 10)",
          whole(1, 10, "write a severity from 1 to 10")),
      key("exclude_sources", none(), "event sources left out"),
      key("include_sources", none(), "event sources asked for; empty asks for all"),
      key("sleep", integer(30), "wait between polls: seconds, or with a unit (90s, 2m)",
          wait(std::chrono::seconds(1), kSecond / 1000, kDay, "write 30 or 30s")),
      key("subminutes", none(), "look-back on a fresh start: minutes, or with a unit (1h)",
          wait(std::chrono::minutes(1), 0, 366 * kDay, "write 15 or 15m")),
      key("verbose", none(), "debug logging, events on standard output", flag()),
      key("statefile", text("kestrune.state"), "position and sign-in tokens"),
      key("delivery", text("at-most-once"),
          "at-least-once holds the position until every output has delivered",
          oneOf(kDeliveryModes)),
      key("output_format", none(), "\"json\" writes the event log as JSON lines, \"text\" as text",
          oneOf(kOutputFormats)),
      key("check.timeout", text("5s"), "time limit of each check of `kestrune check`",
          wait(std::chrono::seconds(1), kSecond / 1000, kHour, "write 5 or 5s")),
      key("metrics.listen", none(),
          "host:port for /metrics (Prometheus text) and /healthz; empty: off"),
      key("syslog.format", none(), "\"cef\" sends each event as one CEF line",
          oneOf(kSyslogFormats)),
      key("syslog.server", none(), "syslog host; setting it enables the syslog output"),
      key("syslog.port", integer(514), "syslog port", port("write a port such as 514")),
      key("syslog.proto", text("udp"), "syslog transport",
          oneOf(kSyslogProtos, "empty sends to the local syslog daemon")),
      key("syslog.facility", text("LOG_LOCAL5"), "syslog facility"),
      key("syslog.cert", none(), "certificate file for a TLS syslog connection"),
      key("syslog.framing", text("lf"),
          "TCP/TLS framing: lf, or octet-counted for syslog-ng syslog() and port 6514",
          oneOf(kSyslogFramings)),
      key("graylog.server", none(), "Graylog host; setting it enables the GELF output"),
      key("graylog.port", integer(9000), "Graylog GELF port", port("write a port such as 12201")),
      key("logstash.server", none(), "Logstash host; setting it enables the Logstash output"),
      key("logstash.port", integer(5000), "Logstash port", port("write a port such as 5000")),
      key("logstash.proto", text("tcp"), "Logstash transport", oneOf(kLogstashProtos)),
      key("logstash.name", text("zazovaridivav"), "application name sent to Logstash"),
      secret("slack.webhook", none(), "Slack incoming webhook; setting it sends events to Slack"),
      key("slack.channel", none(), "channel override"),
      key("slack.emoji", none(), "icon emoji"),
      key("splunk.url", text(""),
          "HTTP Event Collector address; setting it enables the Splunk output"),
      secret("splunk.token", text(""), "collector token"),
      key("splunk.source", text("tolvane"), "Splunk source"),
      key("splunk.sourcetype", text("_json"), "Splunk source type"),
      key("splunk.index", text("history"), "Splunk index"),
      key("splunk.timeout", text("20s"), "limit for each whole exchange with the collector",
          wait(std::chrono::seconds(1), kSecond / 1000, kHour, "write 20 or 20s")),
      key("splunk.ack_timeout", text("5m"), "with indexer acknowledgement: post again after this",
          wait(std::chrono::seconds(1), kSecond, kDay, "write 5m or 300s")),
      key("kafka.brokers", none(), "host:port,host:port; setting it enables the Kafka output"),
      key("kafka.topic", none(), "topic to produce to; required with brokers"),
      key("kafka.client_id", none(), "empty: the program's name and the host name"),
      key("kafka.compression", text("lz4"), "none, gzip, lz4 or zstd", oneOf(kKafkaCodecs)),
      key("kafka.tls", boolean(false), "TLS to the brokers", flag()),
      key("kafka.ca_file", none(), "CA certificates (PEM); empty: the system's trusted roots"),
      key("kafka.cert_file", none(), "client certificate (PEM), when the cluster asks for one"),
      key("kafka.key_file", none(), "the client certificate's key (PEM)"),
      key("kafka.sasl_mechanism", none(), "PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512; empty: no SASL",
          oneOf(kSaslMechanisms)),
      key("kafka.user", none(), "SASL user"),
      secret("kafka.password", none(), "SASL password"),
      map("kafka.properties", "further librdkafka properties, checked by librdkafka at start"),
  };
  return rows;
}

}  // namespace

std::span<const KnownKey> knownKeys() { return table(); }

// Compares the whole name, case included, and returns null when no row has it. Names derived from
// a secret or lying under a map key are not found here; isKnownKey covers those.
const KnownKey* findKnownKey(std::string_view key) {
  const auto& rows = table();
  auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& k) { return k.name == key; });
  return it == rows.end() ? nullptr : &*it;
}

bool isKnownKey(std::string_view key) {
  if (findKnownKey(key)) return true;
  for (const auto& k : table()) {
    // Asks for the dot and at least one character after it: `kafka.properties.linger.ms` passes,
    // `kafka.properties.` does not. The size test comes first and keeps the index of the dot
    // within the key.
    if (k.map && key.size() > k.name.size() + 1 && key.starts_with(k.name) &&
        key[k.name.size()] == '.') {
      return true;
    }
  }
  // Exact rows were tried above, so `kafka.cert_file` has already passed although `kafka.cert` is
  // no key.
  if (!key.ends_with(kFileSuffix)) return false;
  // The suffix test makes the subtraction sound. `slack.webhook_file` is cut to `slack.webhook`, a
  // secret, and is known; `syslog.port_file` leads to a row that is not secret and is refused.
  const KnownKey* base = findKnownKey(key.substr(0, key.size() - kFileSuffix.size()));
  return base && base->secret;
}

// Returns the candidate with the fewest edits, or nothing when all are too far off or there are
// none. The limit grows with the name: a third of its length, held between 1 and 3. "slep" has 4 /
// 3 = 1 and allows one edit; "minimum_severty" has 15 / 3 = 5, held to 3.
std::optional<std::string> nearestName(std::string_view name,
                                       std::span<const std::string> candidates) {
  std::optional<std::string> best;
  // "slep" finds "sleep"; "port" finds nothing.
  std::size_t best_distance = std::clamp<std::size_t>(name.size() / 3, 1, 3) + 1;
  for (const auto& candidate : candidates) {
    const std::size_t d = editDistance(name, candidate, Swaps::OneEdit);
    // Strictly less, so on a tie the earlier candidate stays.
    if (d < best_distance) {
      best_distance = d;
      best = candidate;
    }
  }
  return best;
}

// Offers the file names of secrets too, so `api.key_fil` finds `api.key_file` at one edit. Map
// rows add just their own name, as the names under them are not listed.
std::optional<std::string> nearestKnownKey(std::string_view key) {
  std::vector<std::string> names;
  for (const auto& k : table()) {
    names.emplace_back(k.name);
    if (k.secret) names.push_back(keyFileKey(k.name));
  }
  // The result holds its own string, so it outlives the local list.
  return nearestName(key, names);
}

// Must add the same suffix that isKnownKey cuts off, hence the shared constant. It does not check
// that the name belongs to a secret.
std::string keyFileKey(std::string_view secret) {
  return std::string(secret) + std::string(kFileSuffix);
}

void setKnownDefaults(Store& store) {
  for (const auto& k : table()) {
    // Keys with a null fallback are passed over, so no default is set for `api.key`, while
    // `splunk.token` gets an empty text.
    if (k.fallback.kind != Value::Kind::Null) store.setDefault(k.name, k.fallback);
  }
}

}  // namespace kestrune
