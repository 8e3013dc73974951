#include "api/auth.hpp"

#include "api/api_call.hpp"
#include "api/http_client.hpp"
#include "api/json_encode.hpp"
#include "api/url.hpp"
#include "log/logger.hpp"
#include "util/unicode_space.hpp"

namespace kestrune {

Tokens JWT;

namespace {

// What a sign-in or refresh answer must be to be taken: a JSON success that carries an access
// token. Anything else (an HTML page, a body of another type, a JSON error record not marked
// "error", no token) would leave the service signed in with nothing to send.
Result<void> checkTokenAnswer(std::string_view operation, const ApiReply<LoginResult>& reply) {
  if (!reply.jsonSuccess) return reported(unexpectedAnswer(operation, reply));
  if (isBlank(reply.result.Data.AccessToken)) {
    return reported(
        Error{std::string(operation) + " answer carries no access token: " + reply.described,
              ErrorKind::Api});
  }
  return {};
}

}  // namespace

Result<void> Login(const ApiSettings& settings) {
  auto url = operationURL(settings.url, "login");
  if (!url) return reported(std::move(url.error()));

  ApiClient client = NewApiClient(settings);  // no bearer token: sign-in sends no Authorization
  const std::string body = encodeLoginBody(settings.key);
  auto answer = callForTokens(client, "POST", "login", *url, body);
  if (!answer) return reported(std::move(answer.error()));
  if (answer->error.Status == "error")
    return reported(Error{answer->error.Message, ErrorKind::Api});
  if (auto ok = checkTokenAnswer("login", *answer); !ok) return ok;

  JWT = std::move(answer->result.Data);
  return {};
}

Result<void> RefreshToken(const ApiSettings& settings) {
  auto url = operationURL(settings.url, "refresh");
  if (!url) return reported(std::move(url.error()));

  ApiClient client = NewApiClient(settings);
  client.setBearerToken(JWT.RefreshToken);
  auto answer = callForTokens(client, "GET", "refresh", *url, {});
  if (!answer) return reported(std::move(answer.error()));
  if (answer->status == 401) {
    AppLogger().info("Refresh token expired, logging in . . .");
    return Login(settings);
  }
  if (answer->error.Status == "error")
    return reported(Error{answer->error.Message, ErrorKind::Api});
  if (auto ok = checkTokenAnswer("refresh", *answer); !ok) return ok;

  JWT.AccessToken = std::move(answer->result.Data.AccessToken);
  return {};
}

}  // namespace kestrune
