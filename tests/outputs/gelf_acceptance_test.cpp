// Whether a GELF input takes what the Graylog output sends: every event of a 100,000-event answer
// rendered, made into its payload (plain or gzip) and read back by a receiver written from the
// GELF format description, and
// the built binary's messages over UDP, events with blank summaries among them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/json_decode.hpp"
#include "outputs/gelf_chunks.hpp"
#include "outputs/gelf_message.hpp"
#include "outputs/gelf_receiver.hpp"
#include "render/console_link.hpp"
#include "render/field_map.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"
#include "util/gzip.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::GelfReceiver;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blanks the summary of every nth event in place, the bytes' count unchanged: half of them become
// spaces inside the quotes, half the empty text followed by white space between tokens. Returns
// how many were blanked.
std::size_t blankSummaries(std::string& answer, std::size_t nth) {
  static constexpr std::string_view kKey = R"("summary":")";
  std::size_t seen = 0, blanked = 0;
  for (std::size_t at = answer.find(kKey); at != std::string::npos; at = answer.find(kKey, at)) {
    at += kKey.size();
    std::size_t end = at;
    while (answer[end] != '"') end += answer[end] == '\\' ? 2 : 1;
    if (seen++ % nth != 0) continue;
    std::fill(answer.begin() + static_cast<std::ptrdiff_t>(at),
              answer.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    if (blanked++ % 2 == 1 && end > at) {
      answer[at] = '"';
      answer[end] = ' ';
    }
  }
  return blanked;
}

std::filesystem::path answerWithBlankSummaries(const testing::TempDir& dir, int events,
                                               std::size_t nth, std::size_t& blanked) {
  const auto path = dir.path() / "answer.json";
  const auto made = testing::runProcess(
      CONSOLE_SIM_BIN,
      {"--generate-answer", std::to_string(events), "--seed", "3", "--out", path.string()}, {},
      60s);
  EXPECT_EQ(made.status, 0) << made.err;
  std::string answer = readFile(path);
  blanked = blankSummaries(answer, nth);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << answer;
  return path;
}

TEST(GelfAcceptance, AGelfInputTakesEveryMessageOfA100000EventAnswer) {
  testing::TempDir dir;
  std::size_t blanked = 0;
  const auto path = answerWithBlankSummaries(dir, 100000, 997, blanked);
  const std::string answer = readFile(path);
  ASSERT_GT(blanked, 100u);

  GelfFormatter formatter("sensor-gw", Fields{{"vendor", std::string("Quillon")}});
  GzipCompressor gzip(1);
  Fields fields;
  Record record;
  GelfDraft draft;
  std::string message, compressed, read_back;
  std::size_t events = 0, placeholders = 0, refused = 0;
  auto decoded = decodeEventAnswer(answer, [&](const Event& event) {
    ++events;
    buildField(event, consoleLink(event.Id), fields);
    record.message = event.Summary;
    record.fields = fields;
    formatter.render(record, draft);
    completeGelf(draft, TimeValue{1700000000, 0}, message);
    const auto payload = gelfPayload(message, gzip, compressed);
    if (!payload || !GelfReceiver::decodePayload(std::string(*payload), read_back)) {
      ADD_FAILURE() << "payload round trip failed";
      return false;
    }
    if (const std::string why = GelfReceiver::refusal(read_back); !why.empty()) {
      if (++refused <= 3) ADD_FAILURE() << why << ": " << read_back.substr(0, 300);
      return true;
    }
    if (event.Summary.find_first_not_of(' ') == std::string::npos) {
      ++placeholders;
      const auto kept = GelfReceiver::keptMembers(read_back);
      EXPECT_EQ(kept.at("short_message"), "(empty message)");
      EXPECT_EQ(kept.count("_id"), 0u) << "a Graylog node drops it";
      EXPECT_EQ(kept.at("_event_id"), consoleLink(event.Id));
    }
    return true;
  });
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(events, 100000u);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(placeholders, blanked);
}

// The built binary against a GELF receiver: every event of the answer arrives, and a GELF input
// takes each message, the blank summaries' included.
TEST(GelfAcceptance, TheBinarysMessagesAreTakenBlankSummariesIncluded) {
  testing::TempDir dir;
  std::size_t blanked = 0;
  const auto path = answerWithBlankSummaries(dir, 120, 10, blanked);
  ASSERT_EQ(blanked, 12u);
  testing::SimProcess sim{{"--answer-file", path.string(), "--api-key", "e2e-key"}};
  GelfReceiver receiver;
  // One cycle: every events request is answered with the same file.
  dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                 "\n  key: e2e-key\nsleep: 1h\nsubminutes: 1\n"
                                 "graylog:\n  server: 127.0.0.1\n  port: " +
                                 std::to_string(receiver.port()) + "\n");
  testing::Process child(
      KESTRUNE_BIN, {"run"},
      testing::ProcessOptions{.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
  ASSERT_TRUE(child.waitFor(
      [](const std::string& o, const std::string&) {
        return testing::count(o, "events received and forwarded to logger") >= 1;
      },
      30s))
      << child.out() << child.err();
  const auto messages = receiver.waitForMessages(120, 15s);
  child.stop();

  ASSERT_EQ(messages.size(), 120u) << child.out();
  EXPECT_EQ(receiver.malformed(), 0u);
  std::size_t placeholders = 0;
  for (const std::string& m : messages) {
    EXPECT_EQ(GelfReceiver::refusal(m), "") << m;
    const auto kept = GelfReceiver::keptMembers(m);
    EXPECT_TRUE(kept.contains("_event_id")) << m;
    if (kept.at("short_message") == "(empty message)") ++placeholders;
  }
  EXPECT_EQ(placeholders, blanked);
}

}  // namespace
}  // namespace kestrune
