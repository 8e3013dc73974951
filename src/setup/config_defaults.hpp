#pragma once
#include <string>

#include "config/store.hpp"

namespace kestrune {

// Root of the customer API: BaseURL without its trailing "/" followed by the cleaned
// APIEndpoint, "https://api.quillon.cloud/apiv1/customer".
std::string defaultApiUrl();

// The built-in defaults of the configuration keys that have one.
void setConfigDefaults(Store& store);

}  // namespace kestrune
