#include "setup/splunk_setup.hpp"

#include "config/store.hpp"
#include "outputs/splunk_output.hpp"
#include "util/host_name.hpp"

namespace kestrune {

Result<HookPtr> setupSplunk(const Store& store) {
  SplunkSettings settings;
  settings.url = store.getString("splunk.url");
  settings.token = store.getString("splunk.token");
  settings.envelope.host = hostName().value_or("");
  settings.envelope.source = store.getString("splunk.source");
  settings.envelope.sourcetype = store.getString("splunk.sourcetype");
  settings.envelope.index = store.getString("splunk.index");
  return std::make_unique<SplunkOutput>(std::move(settings));
}

}  // namespace kestrune
