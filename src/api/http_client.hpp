#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/answer_buffer.hpp"
#include "api/api_settings.hpp"
#include "util/error.hpp"

namespace kestrune {

// Time limits of every API call, so that a hung API cannot hang the service.
inline constexpr std::chrono::seconds kApiConnectTimeout{10};
inline constexpr std::chrono::seconds kApiCallTimeout{60};
// Largest answer body taken when nothing else is set, counted after decompression.
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{1} << 30;

// What came back from one request.
struct ApiAnswer {
  long status = 0;
  std::string contentType;
  std::string request;  // method and address as error texts show them (no user info or query)
  AnswerBuffer body;    // decoded where it landed
  std::optional<std::int64_t> dateSeconds;  // the Date header in Unix seconds, when it reads
};

// Which answer record an answer's body is decoded into.
enum class AnswerTarget { Nothing, Result, Error };

// True when a Content-Type value names JSON: "application/" or "text/" followed by json, a
// subtype ending in +json or one beginning with "json-", then ";" or the end. Letter case is
// ignored.
bool isJsonContentType(std::string_view contentType);

// 204 and non-JSON bodies decode into nothing; other 2xx into the result; 400 and up into the
// error record; every other status into nothing.
AnswerTarget answerTarget(long status, std::string_view contentType);

// An HTTP client for the customer API. One attempt per request, redirects refused, a cookie store
// of its own, TLS verified against the system's roots, gzip answers decompressed, the fixed
// headers on every request and the bearer token when it is not blank.
class ApiClient {
 public:
  // proxy: the only proxy to use; empty leaves the choice to the proxy environment variables.
  explicit ApiClient(std::string_view proxy = {});
  ~ApiClient();
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;

  void setBearerToken(std::string token) { bearer_ = std::move(token); }
  // Replaces the whole-call limit (tests of slow answers).
  void setCallTimeout(std::chrono::milliseconds limit);
  // A larger answer body (after decompression) ends the transfer as it arrives and is an error.
  void setMaxAnswerBytes(std::size_t limit) { max_answer_bytes_ = limit; }

  // Sends one request. An error when no answer could be had or read, or when it redirects.
  // Error texts never carry the token or the user information of the address.
  Result<ApiAnswer> send(std::string_view method, const std::string& url, std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string bearer_;
  std::size_t max_answer_bytes_ = kDefaultMaxAnswerBytes;
};

// Hands an answer's body back once it is read, so the next answer is received into the same
// memory; the memory of a large answer is freed instead, so an idle process stays small.
void recycleAnswerBody(AnswerBuffer body);

// A new client from the settings as they are now (api.proxy, api.max_answer_bytes).
ApiClient NewApiClient(const ApiSettings& settings);

}  // namespace kestrune
