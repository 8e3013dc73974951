/*
 * Reads the collector's JSON answers and writes the query about ids still waiting. Each parser
 * runs its own reader over the answer and reaches one top-level member through findMember; what
 * follows the value it takes is not checked. The integer parsers give nullopt for an answer they
 * cannot use, while parseAckAnswer returns an error, so an unreadable answer differs from one with
 * nothing indexed.
 */
#include "outputs/splunk_ack.hpp"

#include <charconv>

#include "json/json_reader.hpp"
#include "util/append_int.hpp"

namespace kestrune {
namespace {

// Finds the member `name` of the top-level object and leaves the reader at its value.
bool findMember(JsonReader& reader, std::string_view name) {
  if (!reader.consume('{')) return false;
  std::string_view key;
  std::string scratch;
  if (reader.consume('}')) return false;
  do {
    if (!reader.readKey(key, scratch) || !reader.consume(':')) return false;
    // The first of several members with this name wins.
    if (key == name) return true;
    if (!reader.skipValue()) return false;
  } while (reader.consume(','));
  return false;
}

std::optional<std::int64_t> integerMember(std::string_view answer, std::string_view name) {
  JsonReader reader(answer);
  if (!findMember(reader, name)) return std::nullopt;
  std::int64_t value = 0;
  if (reader.readNumber(value) != JsonReader::Number::Int64) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parseAckId(std::string_view answer) {
  const auto id = integerMember(answer, "ackId");
  // Cast to unsigned, -1 would become 18446744073709551615, so a negative id counts as none.
  if (!id || *id < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*id);
}

std::optional<std::int64_t> parseCollectorCode(std::string_view answer) {
  return integerMember(answer, "code");
}

void appendAckQuery(std::string& out, const std::vector<std::uint64_t>& ids) {
  out += R"({"acks":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendInt(out, ids[i]);
  }
  out += "]}";
}

Result<std::vector<std::uint64_t>> parseAckAnswer(std::string_view answer) {
  const auto malformed = [&] {
    return fail("splunk: unreadable acknowledgement answer", ErrorKind::Net);
  };
  JsonReader reader(answer);
  if (!findMember(reader, "acks") || !reader.consume('{')) return malformed();
  std::vector<std::uint64_t> indexed;
  if (reader.consume('}')) return indexed;
  std::string_view key;
  std::string scratch;
  do {
    if (!reader.readKey(key, scratch) || !reader.consume(':')) return malformed();
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // from_chars stops at the first non-digit: "12x" gives 12 without an error but leaves end
    // before the x. An empty or overflowing key sets ec.
    if (ec != std::errc() || end != key.data() + key.size()) return malformed();
    const auto kind = reader.peek();
    if (kind == JsonReader::Kind::True) {
      if (!reader.readLiteral("true")) return malformed();
      indexed.push_back(id);
    } else if (!reader.skipValue()) {
      return malformed();
    }
  } while (reader.consume(','));
  if (!reader.consume('}')) return malformed();
  return indexed;
}

}  // namespace kestrune
