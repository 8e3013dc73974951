#pragma once
#include <string_view>

#include "api/http_client.hpp"
#include "api/json_decode.hpp"
#include "api/records.hpp"
#include "util/error.hpp"

namespace kestrune {

// An answer of the customer API: its status and the two records, zeroed unless the answer's
// body was decoded into one of them.
template <class R>
struct ApiReply {
  long status = 0;
  R result{};
  APIError error{};
};

// Sends one request of an operation ("login", "refresh", "events") and decodes the answer as
// answerTarget says. A transport failure or a failed decode is the error.
Result<ApiReply<LoginResult>> callForTokens(ApiClient& client, std::string_view method,
                                            std::string_view operation, const std::string& url,
                                            std::string_view body);
// The events of a successful answer go to sink one at a time (result.Data.Events stays empty);
// an answer that does not decode as a whole hands none of them out.
Result<ApiReply<EventResult>> callForEvents(ApiClient& client, const std::string& url,
                                            std::string_view body, const EventSink& sink);

}  // namespace kestrune
