/*
 * Supplies the values settings take when no flag, environment variable or file gives one. Keys
 * without an entry here, such as api.key and syslog.server, get no default from this code, and
 * warnings elsewhere read an empty value as not set.
 */
#include "setup/config_defaults.hpp"

#include "util/addresses.hpp"
#include "util/path_join.hpp"

namespace kestrune {

std::string defaultApiUrl() {
  // Strips every trailing slash, so that the one cleanJoin puts in front is the only separator.
  std::string_view base = BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + cleanJoin({"/", APIEndpoint});
}

void setConfigDefaults(Store& store) {
  store.setDefault("api.url", Value::ofText(defaultApiUrl()));
  store.setDefault("api.proxy", Value::ofText(""));
  // 1 << 30 is 1,073,741,824 bytes, or 1 GiB. The 64-bit operand leaves room to raise the shift
  // past 30 without overflowing an int.
  store.setDefault("api.max_answer_bytes", Value::ofInteger(std::int64_t{1} << 30));
  store.setDefault("sleep", Value::ofInteger(30));
  store.setDefault("minimum_severity", Value::ofInteger(1));
  store.setDefault("statefile", Value::ofText("kestrune.state"));
  store.setDefault("syslog.proto", Value::ofText("udp"));
  store.setDefault("syslog.port", Value::ofInteger(514));
  store.setDefault("syslog.facility", Value::ofText("LOG_LOCAL5"));
  store.setDefault("graylog.port", Value::ofInteger(9000));
  store.setDefault("logstash.port", Value::ofInteger(5000));
  store.setDefault("logstash.proto", Value::ofText("tcp"));
  store.setDefault("logstash.name", Value::ofText("zazovaridivav"));
  store.setDefault("splunk.url", Value::ofText(""));
  store.setDefault("splunk.token", Value::ofText(""));
  store.setDefault("splunk.source", Value::ofText("tolvane"));
  store.setDefault("splunk.sourcetype", Value::ofText("_json"));
  store.setDefault("splunk.index", Value::ofText("history"));
  store.setDefault("kafka.compression", Value::ofText("lz4"));
  store.setDefault("kafka.tls", Value::ofBoolean(false));
}

}  // namespace kestrune
