// The floor under kestrune's forwarding: a program that loads an answer and writes the raw JSON of
// each event (every element of .data.events) on its own line, read with an On-Demand parser and
// nothing rendered. The answer is read into kestrune's own answer memory (address space set aside,
// huge pages made resident ahead of the bytes as they arrive), so the floor pays for its memory
// what kestrune pays and no page faults kestrune avoids. bench/e2e-throughput times it beside jq
// and kestrune on the same answer; bench/instructions counts its instructions per event.
// Usage: bench_json_floor <answer.json>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "api/answer_buffer.hpp"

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

// Reads the file into answer memory in pieces, as kestrune appends an answer as it arrives.
bool readAnswer(const char* path, kestrune::AnswerBuffer& answer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(path);
    return false;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!answer.setLimit(size) || !answer.reserve(size)) {
    std::fprintf(stderr, "bench_json_floor: no memory for %zu bytes\n", size);
    return false;
  }
  constexpr std::size_t kPiece = 256 * 1024;
  const auto piece = std::make_unique<char[]>(kPiece);
  while (true) {
    const ssize_t n = ::read(fd, piece.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror(path);
      return false;
    }
    if (n == 0) break;
    if (!answer.append(piece.get(), static_cast<std::size_t>(n))) {
      std::fprintf(stderr, "bench_json_floor: %s grew while read\n", path);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_json_floor <answer.json>\n");
    return 2;
  }
  static_assert(kestrune::AnswerBuffer::kPadding >= simdjson::SIMDJSON_PADDING);
  kestrune::AnswerBuffer answer;
  if (!readAnswer(argv[1], answer)) return 1;
  const simdjson::padded_string_view body(answer.data(), answer.size(),
                                          answer.size() + kestrune::AnswerBuffer::kPadding);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto error = parser.iterate(body).get(doc)) return failWith("parse", error);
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
    while (!raw.empty() &&
           (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t')) {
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
