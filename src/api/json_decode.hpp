#pragma once
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "util/error.hpp"

namespace kestrune {

// Decoders of the customer API's answer envelopes. Each checks the whole body's syntax first, then
// fills a fresh record: keys match exactly or else ignoring letter case as Unicode simple case
// folding does (the Kelvin sign matches "k"), unknown keys are skipped, null and missing members
// stay zero, a repeated key's later value wins, and types are strict. Invalid UTF-8 and lone
// surrogate escapes inside strings become U+FFFD. On failure the error names the key path and the
// expected type ("data.events[3].severity: expected an integer from -128 to 127") and nothing of
// the record is returned.
//
// Each thread reuses one parser, so repeated calls allocate little beyond the records themselves.
Result<LoginResult> decodeLoginResult(std::string_view body);
Result<EventResult> decodeEventResult(std::string_view body);
// The same, parsing the body where it lies and releasing it once parsed (body is left empty):
// for large answers, which then need no padded copy and are not held while events are built.
Result<EventResult> decodeEventResultInPlace(std::string& body);
Result<APIError> decodeAPIError(std::string_view body);

}  // namespace kestrune
