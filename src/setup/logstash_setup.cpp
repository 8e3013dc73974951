#include "setup/logstash_setup.hpp"

#include "config/store.hpp"
#include "outputs/logstash_output.hpp"
#include "util/append_int.hpp"

namespace kestrune {

Result<HookPtr> setupLogstash(const Store& store) {
  LogstashSettings settings;
  // An IPv6 address must come in brackets: the server is used as written.
  settings.address = store.getString("logstash.server") + ":";
  appendInt(settings.address, store.getInt("logstash.port"));
  settings.network = store.getString("logstash.proto");
  settings.name = store.getString("logstash.name");
  auto output = LogstashOutput::open(settings);
  if (!output) return std::unexpected(output.error());
  return HookPtr(std::move(*output));
}

}  // namespace kestrune
