/*
 * Gathers the splunk.* settings and the host name for a new SplunkOutput, working out the time
 * limit separately so that it is never below one millisecond.
 */
#include "setup/splunk_setup.hpp"

#include "config/duration.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "outputs/splunk_output.hpp"
#include "util/host_name.hpp"

namespace kestrune {

Result<HookPtr> setupSplunk(const Store& store) {
  SplunkSettings settings;
  settings.url = store.getString("splunk.url");
  settings.token = store.getString("splunk.token");
  // A host name that cannot be had becomes empty text and does not stop the set-up.
  settings.envelope.host = hostName().value_or("");
  settings.envelope.source = store.getString("splunk.source");
  settings.envelope.sourcetype = store.getString("splunk.sourcetype");
  settings.envelope.index = store.getString("splunk.index");
  settings.timeout = splunkExchangeLimit(store);
  return std::make_unique<SplunkOutput>(std::move(settings));
}

std::chrono::milliseconds splunkExchangeLimit(const Store& store) {
  const auto limit =
      waitFromSetting(store.getDurationSetting("splunk.timeout"), std::chrono::seconds(1));
  // A limit of zero means none to the transfer: a hung collector would hold the loop for ever.
  if (limit >= std::chrono::milliseconds(1)) {
    // The cast drops fractions of a millisecond, which is why the test is against 1 ms and not
    // zero: 0.5 ms would become 0.
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  }
  const auto fallback = SplunkSettings{}.timeout;
  // Whole seconds only: a default of 1500 ms would be told as 1s.
  AppLogger().warning("splunk.timeout is not a positive duration; the limit is " +
                      std::to_string(fallback.count() / 1000) + "s");
  return fallback;
}

}  // namespace kestrune
