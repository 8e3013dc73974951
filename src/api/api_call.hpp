#pragma once
#include <cstdint>
#include <optional>
#include <string>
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
  bool jsonSuccess = false;                 // a 2xx answer whose JSON body was decoded into result
  std::optional<std::int64_t> dateSeconds;  // the answer's Date header in Unix seconds
  // Request, status and content type, as errors name them:
  // POST https://host/apiv1/customer/login answered status 404 with content type "text/html"
  std::string described;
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

// The error of an API operation as it leaves the API layer: handed to the error reporter, unless
// the call was only given up because the process is stopping.
std::unexpected<Error> reported(Error error);

// The error for an answer that is neither a success with a JSON body nor a JSON error record:
// a wrong address answered by an HTML page, a proxy's error page, a body of another type.
template <class R>
Error unexpectedAnswer(std::string_view operation, const ApiReply<R>& reply) {
  std::string text = "unexpected " + std::string(operation) + " answer: " + reply.described;
  if (!reply.error.Message.empty()) text += ": " + reply.error.Message;
  return Error{std::move(text), ErrorKind::Api};
}

}  // namespace kestrune
