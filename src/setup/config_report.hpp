#pragma once
#include <string_view>

namespace kestrune {

class Store;

// At debug on the application log: the configuration file used and, for every setting that is
// not at its default, its value and where it came from. Secrets show only as set or unset.
void reportConfigSources(const Store& store, std::string_view config_path);

// At warning on the application log: each key of the configuration file that names no setting,
// with the nearest known key when one is close.
void warnUnknownKeys(const Store& store, std::string_view config_path);

// The same for the environment's KESTRUNE_ names (environ-style list) that name no setting, the
// names the build and the tests use excepted.
void warnUnknownEnvironment(char** environment);

// At warning on the application log, once at start: a value the program reads in a way its writer
// probably did not mean (a syslog facility name the table lacks reads as facility 0).
void warnMisreadSettings(const Store& store);

// At warning, before the polling loop signs in: no API key from any source, so sign-in cannot
// succeed (the console alone would say so, every 30 seconds).
void warnNoApiKey(const Store& store);

}  // namespace kestrune
