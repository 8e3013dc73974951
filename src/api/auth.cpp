#include "api/auth.hpp"

#include "api/api_call.hpp"
#include "api/json_encode.hpp"
#include "api/url.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "report/error_reporter.hpp"

namespace kestrune {

Tokens JWT;

namespace {

std::unexpected<Error> reported(Error error) {
  reporter().capture(error);
  return std::unexpected(std::move(error));
}

}  // namespace

Result<void> Login() {
  auto url = apiOperationURL("login");
  if (!url) return reported(std::move(url.error()));

  ApiClient client = NewApiClient();  // no bearer token: sign-in sends no Authorization
  const std::string body = encodeLoginBody(config().getString("api.key"));
  auto answer = callForTokens(client, "POST", "login", *url, body);
  if (!answer) return reported(std::move(answer.error()));
  if (answer->error.Status == "error") return reported(Error{answer->error.Message, "api"});

  JWT = std::move(answer->result.Data);
  return {};
}

Result<void> RefreshToken() {
  auto url = apiOperationURL("refresh");
  if (!url) return reported(std::move(url.error()));

  ApiClient client = NewApiClient();
  client.setBearerToken(JWT.RefreshToken);
  auto answer = callForTokens(client, "GET", "refresh", *url, {});
  if (!answer) return reported(std::move(answer.error()));
  if (answer->status == 401) {
    AppLogger().info("Refresh token expired, logging in . . .");
    return Login();
  }
  if (answer->error.Status == "error") return reported(Error{answer->error.Message, "api"});

  JWT.AccessToken = std::move(answer->result.Data.AccessToken);
  return {};
}

}  // namespace kestrune
