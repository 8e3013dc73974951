#include "api/api_call.hpp"

#include "api/json_decode.hpp"

namespace kestrune {
namespace {

Result<LoginResult> decodeResult(std::string& body, LoginResult*) {
  return decodeLoginResult(body);
}
Result<EventResult> decodeResult(std::string& body, EventResult*) {
  return decodeEventResultInPlace(body);
}

template <class R>
Result<ApiReply<R>> call(ApiClient& client, std::string_view method, std::string_view operation,
                         const std::string& url, std::string_view body) {
  auto answer = client.send(method, url, body);
  if (!answer) return std::unexpected(std::move(answer.error()));

  ApiReply<R> reply;
  reply.status = answer->status;
  auto decodeFailed = [&](const Error& e) {
    return fail("decode " + std::string(operation) + " answer: " + e.message, "decode");
  };
  switch (answerTarget(answer->status, answer->contentType)) {
    case AnswerTarget::Result: {
      auto decoded = decodeResult(answer->body, static_cast<R*>(nullptr));
      if (!decoded) return decodeFailed(decoded.error());
      reply.result = std::move(*decoded);
      break;
    }
    case AnswerTarget::Error: {
      auto decoded = decodeAPIError(answer->body);
      if (!decoded) return decodeFailed(decoded.error());
      reply.error = std::move(*decoded);
      break;
    }
    case AnswerTarget::Nothing:
      break;
  }
  return reply;
}

}  // namespace

Result<ApiReply<LoginResult>> callForTokens(ApiClient& client, std::string_view method,
                                            std::string_view operation, const std::string& url,
                                            std::string_view body) {
  return call<LoginResult>(client, method, operation, url, body);
}

Result<ApiReply<EventResult>> callForEvents(ApiClient& client, const std::string& url,
                                            std::string_view body) {
  return call<EventResult>(client, "POST", "events", url, body);
}

}  // namespace kestrune
