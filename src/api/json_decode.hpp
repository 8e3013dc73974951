#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "util/error.hpp"

namespace kestrune {

// Decoders of the customer API's answer envelopes, all read by one forward-only JsonReader. Each
// fills a fresh record: keys match exactly or else ignoring letter case as Unicode simple case
// folding does (the Kelvin sign matches "k"), unknown keys are skipped, null and missing members
// stay zero, a repeated key's later value wins, and types are strict. Invalid UTF-8 and lone
// surrogate escapes inside strings become U+FFFD. On failure the error names the key path and the
// expected type ("data.events[3].severity: expected an integer from -128 to 127") and nothing of
// the record is returned; broken syntax anywhere in the body is told before a wrong type.

// The small envelopes are decoded in one reading straight into the record.
Result<LoginResult> decodeLoginResult(std::string_view body);
Result<APIError> decodeAPIError(std::string_view body);

// Receives the events of an answer one at a time, in answer order; false asks for no more.
using EventSink = std::function<bool(const Event&)>;

// Decodes an event list answer by the same rules without building a tree or holding its events:
// a first reading checks the whole answer, and only when it decodes without error does a second
// reading put each event into one reused record and hand it to sink. So a broken or mistyped
// answer hands out no event at all, and memory stays that of one event beside the body. status,
// when given, receives the answer's status word; an answer whose status is "error" hands out no
// event either.
Result<void> decodeEventAnswer(std::string_view body, const EventSink& sink,
                               std::string* status = nullptr);
// The same, gathered into a record (small answers, tests).
Result<EventResult> decodeEventResult(std::string_view body);

}  // namespace kestrune
