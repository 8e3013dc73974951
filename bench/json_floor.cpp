// The floor under kestrune's forwarding: a program that loads an answer and writes the raw JSON of
// each event (every element of .data.events) on its own line, read with an On-Demand parser and
// nothing rendered. bench/e2e-throughput times it beside jq and kestrune on the same answer.
// Usage: bench_json_floor <answer.json>
#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Lines are written in pieces of about this size, as kestrune gathers its lines.
constexpr std::size_t kWriteChunk = 64 * 1024;

bool writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int failWith(const char* what, simdjson::error_code error) {
  std::fprintf(stderr, "bench_json_floor: %s: %s\n", what, simdjson::error_message(error));
  return 1;
}

// The element's JSON as it stands in the answer: an object or array whole, a scalar's token.
simdjson::simdjson_result<std::string_view> rawJson(simdjson::ondemand::value element) {
  simdjson::ondemand::json_type type;
  if (auto error = element.type().get(type)) return error;
  if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object object;
    if (auto error = element.get_object().get(object)) return error;
    return object.raw_json();
  }
  if (type == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array array;
    if (auto error = element.get_array().get(array)) return error;
    return array.raw_json();
  }
  return element.raw_json_token();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_json_floor <answer.json>\n");
    return 2;
  }
  simdjson::padded_string answer;
  if (auto error = simdjson::padded_string::load(argv[1]).get(answer)) {
    return failWith(argv[1], error);
  }
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto error = parser.iterate(answer).get(doc)) return failWith("parse", error);
  simdjson::ondemand::array events;
  if (auto error = doc["data"]["events"].get_array().get(events)) {
    return failWith(".data.events", error);
  }

  std::string out;
  out.reserve(kWriteChunk * 2);
  for (auto element : events) {
    simdjson::ondemand::value value;
    if (auto error = element.get(value)) return failWith("event", error);
    std::string_view raw;
    if (auto error = rawJson(value).get(raw)) return failWith("event", error);
    // A scalar's token carries the white space after it. (White space inside an event stays as
    // the answer has it: the answers served are compact, so each event is one line.)
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' ||
                            raw.back() == '\t')) {
      raw.remove_suffix(1);
    }
    out.append(raw);
    out.push_back('\n');
    if (out.size() >= kWriteChunk) {
      if (!writeAll(out)) return std::perror("bench_json_floor: write"), 1;
      out.clear();
    }
  }
  if (!writeAll(out)) return std::perror("bench_json_floor: write"), 1;
  return 0;
}
