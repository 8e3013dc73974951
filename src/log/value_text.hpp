#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/fields.hpp"

namespace kestrune {

// Appends text by the quoting rule of the text and console line formats: unchanged when made only
// of ASCII letters, digits and - . / @ ^ _ +, otherwise in double quotes with escapes.
// An empty text is written as nothing, or as "" when quote_empty is set.
void appendQuoted(std::string& out, std::string_view text, bool quote_empty);
// The same written at dst, which has room for kQuotedRoomPerByte (util/quote.hpp) bytes per byte of
// text and two more; returns the end.
char* writeQuoted(char* dst, std::string_view text, bool quote_empty);

// Appends a field value's text form by the quoting rule (a point in time in the time text form).
void appendQuotedValue(std::string& out, const FieldValue& value, bool quote_empty);

// A field as a line format writes it. value is null for a fixed pair, whose value is text.
struct LineField {
  LineField(std::string_view k, const FieldValue* v, std::string_view t = {});

  std::string_view key;
  const FieldValue* value;
  std::string_view text;
  std::uint64_t order;  // the key's first eight bytes, big-endian: most comparisons end here
};

// The keys of the line formats' fixed pairs, and where a field of one of those keys goes instead.
inline constexpr std::string_view kLineFixedKeys[] = {"time", "msg", "level"};
inline constexpr std::string_view kLineMovedKeys[] = {"fields.time", "fields.msg", "fields.level"};

// Appends the record's fields to out, a field keyed "time", "msg" or "level" moved under
// "fields." so that it never hides a fixed pair (and wins over a field already named so).
void collectLineFields(const Fields& fields, std::vector<LineField>& out);

// Sorts by key, byte by byte. Returns a number naming the sequence of keys (on this thread): the
// same number means the same keys in the same order, so what a caller derived from the sorted keys
// can be kept under it.
std::uint64_t sortByKey(std::vector<LineField>& fields);

// Appends a field value as JSON: text as a string, integers as numbers, booleans as true or false,
// an error as its message, a point in time in the RFC 3339 form.
void appendJsonValue(std::string& out, const FieldValue& value);

}  // namespace kestrune
