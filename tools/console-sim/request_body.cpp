/*
 * Reads the JSON bodies of the sign-in and events requests. readObject walks the outer object and
 * calls back for each member, and the callback must consume that member's value and return false
 * only if the text is broken. A value of the wrong type is therefore noted and skipped, so that
 * the rest is still read, and the entry points judge the collected findings at the end.
 */
#include "request_body.hpp"

#include <charconv>

#include "json/json_reader.hpp"

namespace kestrune::sim {
namespace {

// Walks a body that must be one JSON object: read(reader, key) reads or skips each member's
// value. False when the body is anything else.
template <class ReadMember>
bool readObject(std::string_view body, ReadMember&& read) {
  JsonReader reader(body);
  if (!reader.consume('{')) return false;
  // An empty object is handled apart, because the loop below expects at least one key.
  if (!reader.consume('}')) {
    std::string scratch;
    do {
      // The reader moves on with each call, so the order key, colon, value is the grammar itself,
      // and a failure at one step stops the rest.
      std::string_view key;
      if (!reader.readKey(key, scratch) || !reader.consume(':') || !read(reader, key)) return false;
    } while (reader.consume(','));
    if (!reader.consume('}')) return false;
  }
  // Anything after the closing brace makes the body invalid.
  return reader.atEnd();
}

// A timestamp member: a string of decimal digits (a number is accepted as well). out stays
// empty when the value is neither; false only when the text is broken.
bool readSeconds(JsonReader& reader, std::optional<std::int64_t>& out) {
  switch (reader.peek()) {
    case JsonReader::Kind::String: {
      std::string text;
      if (!reader.readString(&text)) return false;
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // Digits must fill the whole string: "12x" or a number too large for 64 bits leaves out as
      // it was, yet returns true because the JSON itself is sound.
      if (ec == std::errc() && end == text.data() + text.size()) out = v;
      return true;
    }
    case JsonReader::Kind::Number: {
      std::int64_t v = 0;
      const auto number = reader.readNumber(v);
      if (number == JsonReader::Number::Int64) out = v;
      return number != JsonReader::Number::Invalid;
    }
    default:
      return reader.skipValue();
  }
}

// null: no list; otherwise an array of strings, else valid is cleared.
bool readSourceList(JsonReader& reader, std::optional<std::vector<std::string>>& out, bool& valid) {
  if (reader.peek() == JsonReader::Kind::Null) return reader.readLiteral("null");
  if (reader.peek() != JsonReader::Kind::Array) {
    valid = false;
    return reader.skipValue();
  }
  reader.consume('[');
  // Creates the list before any element is read, so an empty array gives an empty list, which
  // differs from null or an absent member.
  out.emplace();
  if (reader.consume(']')) return true;
  do {
    if (reader.peek() != JsonReader::Kind::String) {
      valid = false;
      if (!reader.skipValue()) return false;
      // In a do-while loop, continue jumps to the condition, so the comma after the skipped
      // element is still consumed.
      continue;
    }
    if (!reader.readString(&out->emplace_back())) return false;
  } while (reader.consume(','));
  return reader.consume(']') || reader.fail();
}

}  // namespace

std::optional<std::string> signInKey(std::string_view body) {
  std::optional<std::string> key;
  const bool whole = readObject(body, [&](JsonReader& reader, std::string_view name) {
    // The first string member called api_key counts; a repeat, or a value of another type, is
    // skipped.
    if (name != "api_key" || key || reader.peek() != JsonReader::Kind::String)
      return reader.skipValue();
    return reader.readString(&key.emplace());
  });
  // A key found before the text broke off is not used: the body must be valid to its end.
  if (!whole) return std::nullopt;
  return key;
}

std::expected<EventsQuery, QueryFault> readEventsQuery(std::string_view body) {
  EventsQuery query;
  bool hasStart = false, hasEnd = false, severityValid = true, listsValid = true;
  std::optional<std::int64_t> from, to;
  const bool whole = readObject(body, [&](JsonReader& reader, std::string_view name) {
    if (name == "start_timestamp") {
      hasStart = true;
      return readSeconds(reader, from);
    }
    if (name == "end_timestamp") {
      hasEnd = true;
      return readSeconds(reader, to);
    }
    if (name == "minimum_severity") {
      if (reader.peek() == JsonReader::Kind::Null) return reader.readLiteral("null");
      std::int64_t v = 0;
      if (reader.peek() == JsonReader::Kind::Number) {
        const auto number = reader.readNumber(v);
        if (number == JsonReader::Number::Invalid) return false;
        // A well-formed number that does not come back as Int64 is remembered and reported later
        // as its own fault, apart from broken text.
        severityValid = number == JsonReader::Number::Int64;
        if (severityValid) query.minimumSeverity = v;
        return true;
      }
      severityValid = false;
      return reader.skipValue();
    }
    if (name == "include_sources") return readSourceList(reader, query.include, listsValid);
    if (name == "exclude_sources") return readSourceList(reader, query.exclude, listsValid);
    return reader.skipValue();
  });
  // The order of these checks decides which fault is reported. A missing timestamp comes before a
  // bad severity, but a bad severity comes before a timestamp that is present and unreadable, such
  // as "abc".
  if (!whole || !hasStart || !hasEnd) return std::unexpected(QueryFault::Malformed);
  if (!severityValid) return std::unexpected(QueryFault::SeverityNotInteger);
  if (!from || !to || !listsValid) return std::unexpected(QueryFault::Malformed);
  query.from = *from;
  query.to = *to;
  return query;
}

}  // namespace kestrune::sim
