/*
 * Checks the state's byte format against hand-written hex, and its saving and loading by reading
 * back what was written. A stream is a row of length-prefixed messages, type definitions first and
 * then one value, so the tests join kDefinitions to value bodies of their own, or cut it short.
 * Faulty and foreign streams go straight to decodeState, while the file tests go through SaveState
 * and ReadState in a TempDir. Two of those change the configuration or the process's file size
 * limit, which later tests share.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "config/store.hpp"
#include "hex_bytes.hpp"
#include "state/stream_codec.hpp"
#include "state/stream_types.hpp"
#include "state/timestamp_block.hpp"
#include "support/temp_dir.hpp"
#include "util/local_zone.hpp"

namespace kestrune {
namespace {

using testing::hexBytes;
using testing::TempDir;
using testing::toHex;

// The three definition messages every save starts with.
const std::string kDefinitions = hexBytes(
    "38 FF 81 03 01 01 0B \"StateStruct\" 01 FF 82 00 01 02"
    " 01 0D \"LastTimestamp\" 01 FF 84 00 01 06 \"Tokens\" 01 FF 86 00 00 00"
    " 10 FF 83 05 01 01 04 \"Time\" 01 FF 84 00 00 00"
    " 35 FF 85 03 01 01 06 \"Tokens\" 01 FF 86 00 01 02"
    " 01 0B \"AccessToken\" 01 0C 00 01 0C \"RefreshToken\" 01 0C 00 00 00");

constexpr std::int64_t k20210601Noon = 1622548800;  // 2021-06-01T12:00:00Z

TimeValue utcAt(std::int64_t unix, std::int32_t nanos = 0) {
  return TimeValue{unix, nanos, ZoneKind::Utc, 0};
}

// The offset is in minutes east of UTC, so 120 means +02:00.
TimeValue fixedAt(std::int64_t unix, std::int16_t offset, std::int32_t nanos = 0) {
  return TimeValue{unix, nanos, ZoneKind::Fixed, offset};
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StateEncoding, WorkedExampleIsExact) {
  // The body is 22 bytes (hex 16): type 65 as FF 82, step 01 to LastTimestamp, length 0F and the
  // 15-byte block, step 01 to Tokens, then 00 to end Tokens and 00 to end the state. The block
  // holds version 01, the seconds since year 1 (1622548800 + 62135596800 = 63758145600, hex 0E D8
  // 48 18 40), four bytes of nanoseconds and the zone, where FF FF marks UTC.
  const std::string want =
      kDefinitions +
      hexBytes("16 FF 82 01 0F 01 00 00 00 0E D8 48 18 40 00 00 00 00 FF FF 01 00 00");
  // Definitions of 57, 17 and 54 bytes make 128, and the value message adds 23; a miscounted
  // pattern stops here, before the bytes are compared.
  ASSERT_EQ(want.size(), 151u);
  auto got = encodeState(StateStruct{utcAt(k20210601Noon), {}});
  ASSERT_TRUE(got);
  EXPECT_EQ(toHex(*got), toHex(want));

  // The empty state writes no timestamp: Tokens is reached with step 02.
  EXPECT_EQ(toHex(encodeState(StateStruct{}).value()),
            toHex(kDefinitions + hexBytes("05 FF 82 02 00 00")));
}

TEST(StateEncoding, ZoneOffsetsAndLongTokens) {
  // +02:00 is 120 minutes: 00 78.
  auto plusTwo = encodeState(StateStruct{fixedAt(k20210601Noon, 120), {}}).value();
  EXPECT_EQ(toHex(plusTwo.substr(kDefinitions.size())),
            "16 FF 82 01 0F 01 00 00 00 0E D8 48 18 40 00 00 00 00 00 78 01 00 00");

  // 300 does not fit in one byte, so its length is written as FE, then 01 2C. The message length
  // 312 takes the same form, FE 01 38.
  const std::string token(300, 'a');
  auto longToken = encodeState(StateStruct{{}, {token, "r"}}).value();
  const std::string value = longToken.substr(kDefinitions.size());
  // body: FF 82, 02, 01 FE 01 2C + 300 bytes, 01 01 "r", 00, 00 = 312 bytes.
  EXPECT_EQ(toHex(value.substr(0, 9)), "FE 01 38 FF 82 02 01 FE 01");
  EXPECT_EQ(toHex(value.substr(9, 1)), "2C");
  EXPECT_EQ(value.size(), 3u + 312u);
  EXPECT_EQ(toHex(value.substr(value.size() - 5)), "01 01 72 00 00");

  // An offset of -1 minute would read back as UTC: refused rather than corrupted.
  EXPECT_FALSE(encodeState(StateStruct{fixedAt(k20210601Noon, -1), {}}));
}

TEST(StateEncoding, RoundTripKeepsInstantZoneAndTokens) {
  // Taken from the machine's own zone at that instant, because a Local time reads back equal only
  // if its offset is the one the decoder finds there.
  const int localOffset = localZoneAt(k20210601Noon).offset_minutes;
  // Extremes among these: 999999999 is the last nanosecond of a second, -62135596799 is one second
  // into year 1, and 0x7FFF is the largest signed 16-bit offset.
  const StateStruct cases[] = {
      {utcAt(k20210601Noon, 123456789), {"access", "refresh"}},
      {fixedAt(k20210601Noon, -330, 999999999), {"", "only-refresh"}},
      {fixedAt(-62135596799, 0x7FFF, 1), {"only-access", ""}},
      {TimeValue{k20210601Noon, 5, ZoneKind::Local, static_cast<std::int16_t>(localOffset)},
       {std::string(100000, 'x'), "\xFF\x00 binary"}},
      {TimeValue{}, {"a", "b"}},
  };
  for (const auto& want : cases) {
    auto bytes = encodeState(want);
    ASSERT_TRUE(bytes);
    StateRead got = decodeState(*bytes + "trailing bytes are ignored");
    EXPECT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.state, want) << want.LastTimestamp.unix_seconds;
  }
  // A fixed zone at the local offset reads back as the local zone.
  auto local = decodeState(
      encodeState(StateStruct{fixedAt(k20210601Noon, static_cast<std::int16_t>(localOffset)), {}})
          .value());
  // Apart from the UTC mark the block holds only minutes, not the kind of zone, so the decoder
  // picks Local when the offset equals the local one at that instant.
  EXPECT_EQ(local.state.LastTimestamp.zone, ZoneKind::Local);
}

TEST(StateEncoding, NeverWritesWhatTheReaderWouldRefuse) {
  // The value message of an empty-timestamp state with one token of n bytes (n needing a 3-byte
  // length) has a body of n + 10 bytes: FF 82, 02, 01, FD xx xx xx, the token, 00, 00.
  const std::size_t largest = stream::kMaxMessageBytes - 10;
  // With the limit at 1048576 the token is 1048566 bytes and the body lands exactly on the limit;
  // the empty refresh token is left out and costs nothing.
  const StateStruct atLimit{{}, {std::string(largest, 't'), ""}};
  auto bytes = encodeState(atLimit);
  ASSERT_TRUE(bytes) << bytes.error().message;
  StateRead back = decodeState(*bytes);
  EXPECT_FALSE(back.error) << back.error->message;
  EXPECT_EQ(back.state, atLimit);

  const StateStruct tooLarge{{}, {std::string(largest + 1, 't'), ""}};
  auto refused = encodeState(tooLarge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "state of 1048577 bytes exceeds the limit of 1048576 bytes");
  TempDir dir;
  const auto path = dir.path() / "kestrune.state";
  ASSERT_TRUE(SaveState(StateStruct{utcAt(k20210601Noon), {}}, path));
  EXPECT_FALSE(SaveState(tooLarge, path));
  EXPECT_EQ(ReadState(path).state, (StateStruct{utcAt(k20210601Noon), {}}));

  // The latest instant whose seconds since year 1 still fit reads back; one later is refused, as
  // are nanoseconds outside a second.
  constexpr std::int64_t kLatest = INT64_MAX - 62135596800;
  // Encoding adds 62135596800 to the Unix seconds, so kLatest becomes INT64_MAX and one second
  // more would overflow.
  const StateStruct latest{utcAt(kLatest, 999999999), {}};
  EXPECT_EQ(decodeState(encodeState(latest).value()).state, latest);
  for (const TimeValue& t :
       {utcAt(kLatest + 1), utcAt(k20210601Noon, -1), utcAt(k20210601Noon, 1'000'000'000)}) {
    EXPECT_FALSE(encodeState(StateStruct{t, {}})) << t.unix_seconds << "." << t.nanos;
  }
}

// A stream as another writer may produce it: other type numbers, fields in another order, fields
// this program does not have (a number, a list of text, a nested record), and a list type.
std::string otherWriterStream() {
  using namespace stream;
  // Saved refers to types 71, 72 and 73 before they are defined. The reader has to accept that, as
  // long as they are known by the time the value arrives.
  std::string out;
  const FieldDef stateFields[] = {
      {"Tokens", 72}, {"Count", kInt}, {"Names", 73}, {"LastTimestamp", 71}, {"Extra", 72}};
  appendRecordTypeDefinition(out, "Saved", 70, stateFields);
  appendSelfEncodingDefinition(out, "Instant", 71);
  const FieldDef tokenFields[] = {{"RefreshToken", kText}, {"Flag", kBool}, {"AccessToken", kText}};
  appendRecordTypeDefinition(out, "Pair", 72, tokenFields);
  // A list of text: definition field 1 {common {name, id}, element type}.
  std::string listBody = hexBytes("FF 91 02 01 01 05 \"Names\" 01 FF 92 00 01 0C 00 00");
  appendMessage(out, listBody);

  std::string body;
  appendInt(body, 70);
  RecordWriter rec(body);
  rec.field(0);  // Tokens
  {
    // This writer appends to the same body as rec, so it must end before rec moves to its next
    // field. Pair puts RefreshToken first: field 0 gets "R" and field 2 gets "A".
    RecordWriter t(body);
    t.field(0);
    appendBytes(body, "R");
    t.field(1);
    appendUint(body, 1);
    t.field(2);
    appendBytes(body, "A");
    t.end();
  }
  rec.field(1);
  appendInt(body, -42);
  rec.field(2);
  // A list is its element count followed by the elements, with no field steps and no end mark.
  appendUint(body, 2);
  appendBytes(body, "x");
  appendBytes(body, "y");
  rec.field(3);
  auto block = encodeTimestampBlock(fixedAt(k20210601Noon, 60, 7)).value();
  appendBytes(body, std::string_view(block.data(), block.size()));
  rec.field(4);  // Extra: a nested record of a known type, skipped by name
  {
    RecordWriter t(body);
    // Extra has the same type as Tokens; a reader that matched on the type alone would replace the
    // access token "A" with this text.
    t.field(2);
    appendBytes(body, "ignored");
    t.end();
  }
  rec.end();
  appendMessage(out, body);
  return out;
}

TEST(StateDecoding, ReadsAnotherWritersStreamByName) {
  StateRead got = decodeState(otherWriterStream());
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.state.Tokens, (Tokens{"A", "R"}));
  EXPECT_EQ(got.state.LastTimestamp, fixedAt(k20210601Noon, 60, 7));
}

// Lets a case give only the message body; appendMessage works out the length prefix, so a body can
// be altered without recounting it.
std::string framed(const std::string& hexBody) {
  std::string out;
  stream::appendMessage(out, hexBytes(hexBody));
  return out;
}

TEST(StateDecoding, ErrorsKeepWhatWasDecoded) {
  const std::string full = encodeState(StateStruct{utcAt(k20210601Noon), {"acc", "ref"}}).value();
  const std::size_t value = kDefinitions.size();
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantError;  // empty: any text of the kind
    std::string wantKind;
    StateStruct wantState;
  };
  // The cuts count from value, which is 128. Value + 2 ends inside the three-byte length FE 01 35.
  // Value + 20 takes the length byte, FF 82 01 0F and the 15-byte block, so the timestamp is
  // whole. Dropping the last 3 bytes removes 00, 00 and the final letter of "ref", and the partial
  // token is discarded, not kept as "re". Plain EOF means the stream ended between messages,
  // unexpected EOF inside one.
  const Case cases[] = {
      {"empty file", "", "EOF", "eof", {}},
      {"definitions only", kDefinitions, "EOF", "eof", {}},
      {"cut inside the value's length",
       encodeState(StateStruct{{}, {std::string(300, 'a'), ""}}).value().substr(0, value + 2),
       "unexpected EOF",
       "unexpected_eof",
       {}},
      {"cut after the timestamp",
       full.substr(0, value + 20),
       "unexpected EOF",
       "unexpected_eof",
       {utcAt(k20210601Noon), {}}},
      {"cut inside the refresh token",
       full.substr(0, full.size() - 3),
       "unexpected EOF",
       "unexpected_eof",
       {utcAt(k20210601Noon), {"acc", ""}}},
      {"cut inside a definition",
       kDefinitions.substr(0, 30),
       "unexpected EOF",
       "unexpected_eof",
       {}},
      {"timestamp block version 2",
       kDefinitions + framed("FF 82 01 0F 02 00 00 00 0E D8 48 18 40 00 00 00 00 FF FF 01 00 00"),
       "unsupported timestamp block version",
       "format",
       {}},
      {"timestamp block of 14 bytes",
       kDefinitions + framed("FF 82 01 0E 01 00 00 00 0E D8 48 18 40 00 00 00 00 FF 01 00 00"),
       "timestamp block is not 15 bytes",
       "format",
       {}},
      {"negative nanoseconds",
       kDefinitions + framed("FF 82 01 0F 01 00 00 00 0E D8 48 18 40 FF FF FF FF FF FF 01 00 00"),
       "",
       "format",
       {}},
      {"undefined type number",
       kDefinitions + framed("FF 8C 00"),
       "undefined type number 70",
       "format",
       {}},
      {"value before any definition", framed("FF 82 00"), "undefined type number 65", "format", {}},
      {"field step past the last field",
       kDefinitions + framed("FF 82 03 00"),
       "field number out of range",
       "format",
       {}},
      {"text where the time belongs",
       framed("FF 81 03 01 01 0B \"StateStruct\" 01 FF 82 00 01 01"
              " 01 0D \"LastTimestamp\" 01 0C 00 00 00") +
           framed("FF 82 01 01 41 00"),
       "field LastTimestamp: type 6 does not fit",
       "format",
       {}},
      {"tokens declared as the time type",
       framed("FF 81 03 01 01 01 \"S\" 01 FF 82 00 01 01 01 06 \"Tokens\" 01 FF 84 00 00 00") +
           kDefinitions.substr(57, 17) + framed("FF 82 01 00 00"),
       "field Tokens: type 66 does not fit",
       "format",
       {}},
      {"extra bytes inside the value message",
       kDefinitions + framed("FF 82 02 00 00 99"),
       "extra data in message",
       "format",
       {}},
      {"type defined twice", kDefinitions + kDefinitions, "duplicate type 65", "format", {}},
      {"absurd descriptor count",
       framed("FF 81 03 01 01 01 \"S\" 01 FF 82 00 01 F8 7F FF FF FF FF FF FF FF"),
       "unexpected EOF",
       "unexpected_eof",
       {}},
  };
  // In the cases above, FF 8C is type 70, which nothing defines, and kDefinitions.substr(57, 17)
  // is the Time definition alone, so that type 66 is known while 65 is defined only once. F8
  // announces an eight-byte count, here 2^63 - 1, which must end in a lack of input and not in
  // reserving that many descriptors.
  for (const auto& c : cases) {
    StateRead got = decodeState(c.bytes);
    ASSERT_TRUE(got.error) << c.name;
    if (!c.wantError.empty()) {
      EXPECT_EQ(got.error->message, c.wantError) << c.name;
    }
    EXPECT_EQ(kindText(got.error->kind), c.wantKind) << c.name;
    EXPECT_EQ(got.state, c.wantState) << c.name;
  }
}

TEST(StateFile, SaveWritesOwnerOnlyAndReadsBack) {
  TempDir dir;
  const auto path = dir.path() / "kestrune.state";
  // Tokens longer than the reader's 4 KiB chunks make it refill its buffer mid-message.
  const StateStruct want{utcAt(k20210601Noon, 42), {std::string(10000, 'a'), "refresh"}};
  ASSERT_TRUE(SaveState(want, path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path), encodeState(want).value());
  StateRead got = ReadState(path);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.state, want);

  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // ReadState opens it.
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(20000, '\xFF');
  got = ReadState(path);
  EXPECT_FALSE(got.error) << "bytes after the value are ignored";
  EXPECT_EQ(got.state, want);

  // The same through the configured path.
  config().setDefault("statefile", Value::ofText(path.string()));
  const StateStruct next{utcAt(k20210601Noon + 60), {"a2", "r2"}};
  ASSERT_TRUE(SaveState(next));
  EXPECT_EQ(ReadState().state, next);
  // The configuration is shared by the process; a statefile left set would point later tests at
  // this test's folder.
  config().reset();
}

TEST(StateFile, MissingEmptyAndTruncatedFiles) {
  TempDir dir;
  StateRead missing = ReadState(dir.path() / "none.state");
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error->message.find("none.state"), std::string::npos);
  EXPECT_EQ(missing.state, StateStruct{});

  StateRead empty = ReadState(dir.write("empty.state", ""));
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->message, "EOF");

  const std::string full = encodeState(StateStruct{utcAt(k20210601Noon), {"acc", "ref"}}).value();
  StateRead cut = ReadState(dir.write("cut.state", full.substr(0, full.size() - 3)));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->message, "unexpected EOF");
  EXPECT_EQ(cut.state, (StateStruct{utcAt(k20210601Noon), {"acc", ""}}));

  EXPECT_FALSE(SaveState(StateStruct{}, dir.path() / "no-such-folder" / "x.state"));
}

TEST(StateFile, FailedSaveLeavesTheOldStateAndNoTemporaryFile) {
  TempDir dir;
  const auto path = dir.path() / "kestrune.state";
  const StateStruct old{utcAt(k20210601Noon), {"old-access", "old-refresh"}};
  ASSERT_TRUE(SaveState(old, path));
  const std::string oldBytes = readFile(path);

  // A file size limit makes the write fail part-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG and
  // SaveState can report it.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it back
  // without privileges.
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The 100000-byte token goes far past 4096. The limit and the signal handler are restored before
  // the checks, since a failed ASSERT returns at once and would leave both changed for later
  // tests.
  auto r = SaveState(StateStruct{utcAt(k20210601Noon + 1), {std::string(100000, 'n'), "r"}}, path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("write"), std::string::npos) << r.error().message;
  EXPECT_EQ(readFile(path), oldBytes);
  EXPECT_EQ(ReadState(path).state, old);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // One entry means the state file alone is left; a temporary file from the failed write would
  // make it 2.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace kestrune
