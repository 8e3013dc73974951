/*
 * Copies the API client's settings out of the store into one ApiSettings value; nothing is judged
 * here, so an empty key passes through and checkConsole tests for it before signing in.
 */
#include "setup/api_settings_setup.hpp"

#include "config/store.hpp"

namespace kestrune {

ApiSettings readApiSettings(const Store& store) {
  ApiSettings settings;
  settings.url = store.getString("api.url");
  settings.key = store.getString("api.key");
  settings.proxy = store.getString("api.proxy");
  settings.max_answer_bytes = store.getInt("api.max_answer_bytes");
  settings.minimum_severity = store.getInt("minimum_severity");
  settings.exclude_sources = store.getOptionalStringList("exclude_sources");
  settings.include_sources = store.getOptionalStringList("include_sources");
  return settings;
}

}  // namespace kestrune
