// Renders an arbitrary record as a GELF message, compresses it and cuts it into datagrams.
// Beyond not crashing: the message is one valid UTF-8 JSON object whatever bytes the record holds;
// its fixed members come first in their order, then the "_" members in strictly ascending key
// order; "short_message" is the trimmed message's first line when the message is valid UTF-8; and
// the datagrams put back together give the compressed message, in as many chunks as the rule says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/json_reader.hpp"
#include "outputs/gelf_chunks.hpp"
#include "outputs/gelf_message.hpp"
#include "util/gzip.hpp"
#include "util/utf8.hpp"

namespace {

using namespace kestrune;

void require(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", promise);
  std::abort();
}

FieldValue someValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return in.ConsumeRandomLengthString(256);
    case 1:
      return in.ConsumeIntegral<std::int64_t>();
    case 2:
      return in.ConsumeBool();
    case 3:
      return Error{in.ConsumeRandomLengthString(64), {}};
    default: {
      TimeValue t;
      t.unix_seconds = in.ConsumeIntegralInRange<std::int64_t>(-62135596800, 253402300799);
      t.nanos = in.ConsumeIntegralInRange<std::int32_t>(0, 999'999'999);
      t.zone = ZoneKind::Utc;
      return t;
    }
  }
}

Fields someFields(FuzzedDataProvider& in, int most) {
  Fields fields;
  const int n = in.ConsumeIntegralInRange<int>(0, most);
  for (int i = 0; i < n; ++i) {
    std::string key = in.ConsumeRandomLengthString(24);
    fields.set(key, someValue(in));
  }
  return fields;
}

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8SequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Keys in the message are compared after JSON decoding, where a byte that is not UTF-8 has become
// U+FFFD: their order is promised only for keys that are valid UTF-8 to begin with.
bool keysAreText(const Fields& fields) {
  for (const auto& entry : fields)
    if (!validUtf8(entry.first)) return false;
  return true;
}

void checkMessage(std::string_view json, const Record& record, bool keys_are_text) {
  // The reader reads invalid UTF-8 as U+FFFD, so the bytes are checked on their own first.
  require(validUtf8(json), "the message is valid UTF-8");
  constexpr const char* kOneObject = "the message is one JSON object";
  JsonReader reader(json);
  require(reader.peek() == JsonReader::Kind::Object && reader.consume('{'), kOneObject);
  constexpr std::string_view kFixed[] = {"version",      "host",      "short_message",
                                         "full_message", "timestamp", "level",
                                         "facility",     "file",      "line"};
  std::size_t i = 0;
  std::string previous;
  std::string scratch;
  std::string short_message;
  bool short_message_is_text = false;
  if (!reader.consume('}')) {
    do {
      std::string_view key;
      require(reader.readKey(key, scratch) && reader.consume(':'), kOneObject);
      if (i < std::size(kFixed)) {
        require(key == kFixed[i], "the fixed members come first, in their order");
      } else {
        require(key.starts_with("_"), "every other member's key starts with \"_\"");
        require(!keys_are_text || i == std::size(kFixed) || key > previous,
                "\"_\" members in ascending key order");
        previous = key;
      }
      if (key == "short_message") {
        short_message_is_text = reader.peek() == JsonReader::Kind::String;
        require(short_message_is_text ? reader.readString(&short_message) : reader.skipValue(),
                kOneObject);
      } else {
        require(reader.skipValue(), kOneObject);
      }
      ++i;
    } while (reader.consume(','));
    require(reader.consume('}'), kOneObject);
  }
  require(reader.atEnd(), kOneObject);
  require(i >= std::size(kFixed), "every fixed member is there");
  if (validUtf8(record.message)) {
    const std::string_view trimmed = trimGelfMessage(record.message);
    require(short_message_is_text, "short_message is a string");
    require(short_message == trimmed.substr(0, trimmed.find('\n')),
            "short_message is the trimmed message's first line");
  }
}

void checkChunks(std::string_view compressed) {
  std::vector<std::string> datagrams;
  std::string buffer;
  auto sent = sendGelfDatagrams(compressed, buffer, [&](std::string_view d) -> Result<std::size_t> {
    datagrams.emplace_back(d);
    return d.size();
  });
  if (compressed.size() <= kGelfDatagramLimit) {
    require(sent && datagrams.size() == 1 && datagrams[0] == compressed,
            "a small message goes whole");
    return;
  }
  const std::size_t chunks = compressed.size() / kGelfChunkData + 1;
  if (chunks > kGelfMaxChunks) {
    require(!sent && datagrams.empty(), "too many chunks: refused before anything is sent");
    return;
  }
  require(sent && datagrams.size() == chunks, "(size / 1408) + 1 chunks");
  std::string whole;
  for (std::size_t n = 0; n < chunks; ++n) {
    const std::string& d = datagrams[n];
    require(d.size() >= kGelfChunkHeader && d.size() <= kGelfDatagramLimit, "chunk size");
    require(d[0] == '\x1e' && d[1] == '\x0f', "chunk magic");
    require(d.compare(2, 8, datagrams[0], 2, 8) == 0, "one message id for every chunk");
    require(static_cast<unsigned char>(d[10]) == n && static_cast<unsigned char>(d[11]) == chunks,
            "sequence number and count");
    whole.append(d, kGelfChunkHeader);
  }
  require(whole == compressed, "the chunks put back together give the message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Record record;
  record.level = static_cast<Level>(in.ConsumeIntegralInRange<std::uint32_t>(0, 9));
  const std::string host = in.ConsumeRandomLengthString(64);
  Fields extra = someFields(in, 4);
  bool keys_are_text = keysAreText(extra);
  GelfFormatter formatter(host, std::move(extra));
  record.fields = someFields(in, 12);
  keys_are_text = keys_are_text && keysAreText(record.fields);
  record.time.unix_seconds = in.ConsumeIntegralInRange<std::int64_t>(0, 4102444800);
  record.message = in.ConsumeRemainingBytesAsString();

  GelfDraft draft;
  formatter.render(record, draft);
  std::string message;
  completeGelf(draft, record.time, message);
  checkMessage(message, record, keys_are_text);

  static GzipCompressor gzip(1);
  std::string compressed;
  require(gzip.compress(message, compressed).has_value(), "compression succeeds");
  checkChunks(compressed);
  // A message too large for 128 chunks even compressed, straight from the fuzzer's bytes.
  checkChunks(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
