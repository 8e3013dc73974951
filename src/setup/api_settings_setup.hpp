#pragma once
#include "api/api_settings.hpp"

namespace kestrune {

class Store;

// The API client's settings as the store holds them now (api.url, api.key or api.key_file,
// api.proxy, api.max_answer_bytes, minimum_severity and the source filters).
ApiSettings readApiSettings(const Store& store);

}  // namespace kestrune
