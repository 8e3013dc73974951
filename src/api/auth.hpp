#pragma once
#include "api/api_settings.hpp"
#include "api/records.hpp"
#include "util/error.hpp"

namespace kestrune {

// The process-wide token pair. Touched only by the polling loop's thread, so it has no lock.
extern Tokens JWT;

// Signs in with the API key and stores both tokens of the answer in JWT. Only a success with a JSON
// body that carries an access token signs in. Errors are reported to the error reporter and
// returned; a failure leaves JWT unchanged.
Result<void> Login(const ApiSettings& settings);

// Exchanges JWT's refresh token for a new access token, on the same terms as Login(). A 401
// answer falls back to Login().
Result<void> RefreshToken(const ApiSettings& settings);

}  // namespace kestrune
