/*
 * Runs the whole GELF output behind a real Logger: a record logged here is queued, taken by the
 * sender thread, rendered, compressed if it is large, and sent over UDP to a receiver in the test.
 * Because sending happens on another thread, the tests call flush before they read the counters or
 * notices, and wait on the receiver for the messages. A fake clock fixes the sending time, decides
 * when a retry is due, or holds the sender still.
 */
#include "outputs/gelf_output.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <random>
#include <regex>

#include "json/json_writer.hpp"
#include "outputs/gelf_chunks.hpp"
#include "outputs/gelf_receiver.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/output_env.hpp"
#include "util/host_name.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::GelfReceiver;

// Letters and digits need no JSON escape, so n characters add exactly n bytes to a message. Each
// carries just under 6 bits, so compression saves only about a quarter, which keeps large texts
// large. The remainder by 62 leaves out the array's closing zero.
std::string alphanumeric(std::size_t n, unsigned seed) {
  static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = kChars[gen() % 62];
  return out;
}

GelfSettings to(std::string address) {
  GelfSettings settings;
  settings.address = std::move(address);
  return settings;
}

// Puts one GELF output behind a logger and keeps hold of both ends: the logger to write to, and
// the probe that collects the notices and counts of the output.
struct Fixture {
  explicit Fixture(GelfSettings settings, Clock* clock = nullptr) : probe("graylog", clock) {
    auto made = makeGelfOutput(std::move(settings), probe.env());
    // The plain pointer is taken before the hook moves into the logger. It serves to flush the
    // output and is valid as long as capture is.
    output = made->get();
    // At Trace the logger holds nothing back, so a record that does not arrive was left out by the
    // output itself.
    capture.logger().setLevel(Level::Trace);
    capture.logger().addHook(std::move(*made));
  }
  Logger& log() { return capture.logger(); }
  // What the sender thread said about lost records, a line each.
  std::string lines() const { return probe.toldLines(); }
  std::uint64_t sent() { return probe.counters().sent.load(); }
  std::uint64_t lost() { return probe.counters().failed.load(); }

  // Declared before capture and so destroyed after it: the output, which reports into the probe,
  // is gone first.
  testing::OutputProbe probe;
  testing::LogCapture capture;
  Hook* output = nullptr;  // owned by the logger
};

TEST(GelfOutput, OneMessagePerRecordPanicToDebugWithTheLoggingStatementsFileAndLine) {
  testing::GelfReceiver receiver;
  testing::FakeClock sending({1700000000, 250000000}, {});
  GelfSettings settings = to(receiver.address());
  settings.extra.set("vendor", std::string("Quillon"));
  Fixture f(std::move(settings), &sending);

  const Fields fields{{"severity", std::int64_t{5}}, {"ssid", std::string("")}};
  // Must stay directly above the logging statement, with no line between them: the message is
  // expected to name the next line.
  const auto line = std::source_location::current().line() + 1;
  f.log().info("Rogue AP\nseen twice", fields);
  f.log().log(Level::Trace, "never taken");
  f.log().warning("second");
  f.log().debug("third");
  ASSERT_TRUE(f.output->flush(10s));

  const auto messages = receiver.waitForMessages(3, 10s);
  ASSERT_EQ(messages.size(), 3u);
  const std::string host = hostName().value_or("localhost");
  std::string host_json;
  appendJsonString(host_json, host);
  EXPECT_EQ(messages[0], R"({"version":"1.1","host":)" + host_json +
                             R"(,"short_message":"Rogue AP","full_message":"Rogue AP\nseen twice",)"
                             R"("timestamp":1700000000.25,"level":6,"facility":"",)"
                             R"("file":"tests/outputs/gelf_output_test.cpp","line":)" +
                             std::to_string(line) +
                             R"(,"_severity":5,"_ssid":"","_vendor":"Quillon"})");
  EXPECT_NE(
      messages[1].find(
          R"("short_message":"second","full_message":"","timestamp":1700000000.25,"level":4,)"),
      std::string::npos)
      << messages[1];
  EXPECT_NE(
      messages[2].find(
          R"("short_message":"third","full_message":"","timestamp":1700000000.25,"level":7,)"),
      std::string::npos)
      << messages[2];
  // Of the four records, the Trace one is neither sent nor counted as lost, though the logger
  // still writes its line.
  EXPECT_EQ(f.sent(), 3u);
  EXPECT_EQ(f.lost(), 0u);
  EXPECT_EQ(receiver.malformed(), 0u);
  EXPECT_EQ(f.lines(), "");
  EXPECT_EQ(f.capture.lines().size(), 4u) << "the logger's own lines are written as ever";
}

// A GELF UDP input tells plain JSON from gzip by the first bytes: a message that fits one datagram
// goes as it is, a larger one compressed (chunked when that is still too large).
TEST(GelfOutput, MessagesUpTo1420BytesGoAsPlainJsonLargerOnesCompressed) {
  testing::GelfReceiver receiver;
  // The sending time is in every message; a fixed one keeps the sizes below exact.
  testing::FakeClock sending({1700000000, 250000000}, {});
  Fixture f(to(receiver.address()), &sending);
  // The host name and source path make the size differ between machines, so a first message
  // measures everything around the text.
  f.log().info("x");
  ASSERT_TRUE(f.output->flush(10s));
  auto messages = receiver.waitForMessages(1, 10s);
  ASSERT_EQ(messages.size(), 1u);
  const std::size_t one_letter = messages[0].size();  // the JSON of a one-letter message
  // The sizes are unsigned: a very long host name would otherwise make the subtraction below wrap
  // around.
  ASSERT_LT(one_letter, 1000u);

  struct Case {
    std::size_t json_bytes;
    bool compressed, chunked;
  };
  // 1420 bytes is the last size sent plain and 1421 the first compressed. Random text of about
  // 5000 bytes is still over 3000 after compression and needs chunks as well.
  const Case cases[] = {
      {1419, false, false}, {1420, false, false}, {1421, true, false}, {5000, true, true}};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Repeated letters compress to one datagram; random ones do not.
    const std::size_t letters = 1 + cases[i].json_bytes - one_letter;
    texts.push_back(cases[i].chunked ? alphanumeric(letters, 9)
                                     : std::string(letters, static_cast<char>('a' + i)));
    // The line number of this statement is in the message too. It must have as many digits as that
    // of the first info call above, or each size would be off by the difference.
    f.log().info(texts.back());
  }
  ASSERT_TRUE(f.output->flush(10s));

  messages = receiver.waitForMessages(1 + std::size(cases), 10s);
  ASSERT_EQ(messages.size(), 1 + std::size(cases));
  const auto payloads = receiver.payloads();
  const auto datagrams = receiver.datagrams();
  ASSERT_EQ(payloads.size(), messages.size());
  EXPECT_EQ(payloads[0], messages[0]);
  std::size_t datagram_count = 1;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& message = messages[i + 1];
    EXPECT_EQ(message.size(), c.json_bytes);
    EXPECT_EQ(GelfReceiver::refusal(message), "") << c.json_bytes;
    EXPECT_EQ(GelfReceiver::keptMembers(message).at("short_message"), texts[i]) << c.json_bytes;
    const std::string& payload = payloads[i + 1];
    if (c.compressed) {
      EXPECT_TRUE(payload.starts_with("\x1f\x8b")) << c.json_bytes;
    } else {
      EXPECT_EQ(payload, message) << c.json_bytes;
    }
    EXPECT_EQ(payload.size() > kGelfDatagramLimit, c.chunked) << c.json_bytes;
    // The same count as in the sender: a payload of 3700 bytes gives 3700 / 1408 + 1 = 3 chunks.
    // The total starts at 1 for the measuring message.
    datagram_count += c.chunked ? payload.size() / kGelfChunkData + 1 : 1;
  }
  EXPECT_EQ(datagrams.size(), datagram_count);
  for (const auto& d : datagrams) EXPECT_LE(d.size(), kGelfDatagramLimit);
  EXPECT_EQ(receiver.malformed(), 0u);
  EXPECT_EQ(f.sent(), 1 + std::size(cases));
}

// A message that is too large must cost only itself: the one logged after it still arrives, and
// the loss is told once and counted once.
TEST(GelfOutput, LargeMessagesAreChunkedAndThoseAbove128ChunksRefused) {
  testing::GelfReceiver receiver;
  Fixture f(to(receiver.address()));
  const std::string chunked = alphanumeric(10000, 1);
  f.log().info(chunked);
  f.log().info(alphanumeric(400000, 2));  // about 300 KB compressed: over 128 chunks
  f.log().info("after");
  ASSERT_TRUE(f.output->flush(10s));

  const auto messages = receiver.waitForMessages(2, 10s);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find(R"("short_message":")" + chunked + '"'), std::string::npos);
  EXPECT_NE(messages[1].find(R"("short_message":"after")"), std::string::npos);
  const auto datagrams = receiver.datagrams();
  EXPECT_GT(datagrams.size(), 2u);
  for (const auto& d : datagrams) EXPECT_LE(d.size(), 1420u);
  // 400000 characters at nearly 6 bits each come to some 298000 bytes, or about 212 chunks. The
  // exact number depends on the compressor, so the pattern takes any from 200 to 299.
  EXPECT_TRUE(
      std::regex_match(f.lines(), std::regex("msg too large, would need 2[0-9]{2} chunks\n")))
      << f.lines();
  EXPECT_EQ(f.sent(), 2u);
  EXPECT_EQ(f.lost(), 1u);
  EXPECT_EQ(receiver.malformed(), 0u);
}

// The output is made even though its server cannot be found. The failure is told during set-up,
// before a first record, so the three records that follow only raise the lost count.
TEST(GelfOutput, UnresolvableServerIsReportedOnceAndItsRecordsCountedNotTold) {
  Fixture f(to("gelf-test.invalid:12201"));
  const auto setup = f.probe.notices();
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0].style, NoticeStyle::Record);
  EXPECT_EQ(setup[0].level, Level::Error);
  EXPECT_EQ(setup[0].message, "Can't create Gelf logger");
  const FieldValue* error = setup[0].fields.find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::get<Error>(*error).message.rfind(
                "dial udp gelf-test.invalid:12201: lookup gelf-test.invalid: ", 0),
            0u);
  EXPECT_FALSE(f.probe.counters().up.load());

  for (int i = 0; i < 3; ++i) f.log().info("event");
  ASSERT_TRUE(f.output->flush(10s));
  EXPECT_EQ(f.probe.notices().size(), 1u) << "set-up said it; the records are only counted";
  EXPECT_EQ(f.lost(), 3u);
  EXPECT_EQ(f.capture.lines().size(), 3u) << "the event log never sees an error from the output";
}

// A refusal comes back after the send that caused it; unless taken there, it would fail the next
// send instead and every other refused record would pass for sent.
TEST(GelfOutput, ARefusingReceiverIsToldDownOnceAndBackWhenItListensAgain) {
  int port = 0;
  {
    testing::GelfReceiver probe;  // a free port, closed again: nothing listens there
    port = probe.port();
  }
  testing::FakeClock clock;  // stands still: the next attempt is due only when the test says
  Fixture f(to("127.0.0.1:" + std::to_string(port)), &clock);
  constexpr int kRecords = 5;
  for (int i = 0; i < kRecords; ++i) {
    f.log().info("into the void");
    // Flushing after each record has the sender finish with it before the next is logged, so every
    // one of the five meets a receiver already known or found to be away.
    ASSERT_TRUE(f.output->flush(10s));
  }
  EXPECT_EQ(f.lines(), "");
  EXPECT_EQ(
      f.probe.toldRecords(),
      (std::vector<std::string>{"error: Output receiver down; retrying with a growing delay"}));
  const auto down = f.probe.notices();
  EXPECT_EQ(std::get<Error>(*down[0].fields.find("error")).message,
            "write udp 127.0.0.1:" + std::to_string(port) + ": connection refused");
  EXPECT_EQ(f.lost(), std::uint64_t{kRecords});
  EXPECT_EQ(f.sent(), 0u);
  EXPECT_FALSE(f.probe.counters().up.load());

  // The receiver must listen before the clock moves, as an attempt that comes due earlier would be
  // refused too.
  testing::GelfReceiver receiver(port);
  clock.sleep(1s);
  f.log().info("heard");
  ASSERT_TRUE(f.output->flush(10s));
  const auto messages = receiver.waitForMessages(1, 10s);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(R"("short_message":"heard")"), std::string::npos);
  EXPECT_EQ(f.sent(), 1u);
  EXPECT_TRUE(f.probe.counters().up.load());
  const auto told = f.probe.notices();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].message, "Output receiver back");
  // Counts all five records, the one whose refusal started the outage included.
  EXPECT_EQ(std::get<std::int64_t>(*told[1].fields.find("records_failed_while_down")), kRecords);
}

TEST(GelfOutput, FullQueueHoldsTheLoggerUntilTheSenderTakesARecord) {
  testing::GelfReceiver receiver;
  testing::FakeClock gate;  // its first reading holds the sender on its first record
  gate.holdReadings();
  GelfSettings settings = to(receiver.address());
  settings.queue_capacity = 2;
  Fixture f(std::move(settings), &gate);
  f.log().info("r1");
  // Without this wait r1 might still be in the queue, and with room for two, logging r3 would
  // block the test itself.
  ASSERT_TRUE(gate.waitForReadings(1, 10s));  // the sender holds r1
  f.log().info("r2");
  f.log().info("r3");  // the queue is full
  auto blocked = std::async(std::launch::async, [&] { f.log().info("r4"); });
  // These two are EXPECT, not ASSERT, so that a failure still reaches gate.open(). Leaving the
  // test here would hang it, because the future from std::async waits in its destructor for the
  // blocked r4.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(f.output->flush(20ms));
  gate.open();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(f.output->flush(10s));

  const auto messages = receiver.waitForMessages(4, 10s);
  ASSERT_EQ(messages.size(), 4u);
  // The order also shows that the held-back r4 went in behind the records already queued.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(messages[i].find("\"short_message\":\"r" + std::to_string(i + 1) + '"'),
              std::string::npos)
        << messages[i];
  }
}

}  // namespace
}  // namespace kestrune
