#include "outputs/gelf_output.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <random>
#include <regex>

#include "outputs/gelf_receiver.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/text_count.hpp"
#include "util/host_name.hpp"
#include "util/json_writer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Where the sender thread's complaints go: an unlinked temporary file read back whole.
class NoticeFile {
 public:
  NoticeFile() {
    std::string path = (std::filesystem::temp_directory_path() / "gelf-notice-XXXXXX").string();
    fd_ = ::mkstemp(path.data());
    ::unlink(path.c_str());
  }
  ~NoticeFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

std::string alphanumeric(std::size_t n, unsigned seed) {
  static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = kChars[gen() % 62];
  return out;
}

using testing::count;

GelfOptions to(std::string address) {
  GelfOptions options;
  options.address = std::move(address);
  return options;
}

struct Fixture {
  explicit Fixture(GelfOptions options) {
    options.notice_fd = notices.fd();
    auto made = GelfOutput::create(std::move(options));
    output = made.get();
    capture.logger().setLevel(Level::Trace);
    capture.logger().addHook(std::move(made));
  }
  Logger& log() { return capture.logger(); }

  NoticeFile notices;
  testing::LogCapture capture;
  GelfOutput* output = nullptr;  // owned by the logger
};

TEST(GelfOutput, OneMessagePerRecordPanicToDebugWithTheLoggingStatementsFileAndLine) {
  testing::GelfReceiver receiver;
  testing::FakeClock sending({1700000000, 250000000}, {});
  GelfOptions options = to(receiver.address());
  options.extra.set("vendor", std::string("Quillon"));
  options.clock = &sending;
  Fixture f(std::move(options));

  const Fields fields{{"severity", std::int64_t{5}}, {"ssid", std::string("")}};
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
  EXPECT_EQ(f.output->sent(), 3u);
  EXPECT_EQ(f.output->lost(), 0u);
  EXPECT_EQ(receiver.malformed(), 0u);
  EXPECT_EQ(f.notices.text(), "");
  EXPECT_EQ(f.capture.lines().size(), 4u) << "the logger's own lines are written as ever";
}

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
  EXPECT_TRUE(std::regex_match(f.notices.text(),
                               std::regex("msg too large, would need 2[0-9]{2} chunks\n")))
      << f.notices.text();
  EXPECT_EQ(f.output->sent(), 2u);
  EXPECT_EQ(f.output->lost(), 1u);
  EXPECT_EQ(receiver.malformed(), 0u);
}

TEST(GelfOutput, UnresolvableServerIsReportedOnceThenEachRecordIsTold) {
  testing::LogCapture event_log(EventLog());
  Fixture f(to("gelf-test.invalid:12201"));
  const std::string setup = event_log.text();
  EXPECT_NE(
      setup.find(
          R"(level=error msg="Can't create Gelf logger" error="dial udp gelf-test.invalid:12201: lookup gelf-test.invalid: )"),
      std::string::npos)
      << setup;
  EXPECT_EQ(count(setup, "\n"), 1u);

  for (int i = 0; i < 3; ++i) f.log().info("event");
  ASSERT_TRUE(f.output->flush(10s));
  EXPECT_EQ(f.notices.text(),
            "Can't connect to Graylog\nCan't connect to Graylog\nCan't connect to Graylog\n");
  EXPECT_EQ(f.output->lost(), 3u);
  EXPECT_EQ(f.capture.lines().size(), 3u) << "the event log never sees an error from the output";
}

TEST(GelfOutput, RefusedSendIsToldAndLaterRecordsUseTheSameSocket) {
  int port = 0;
  {
    testing::GelfReceiver probe;  // a free port, closed again: nothing listens there
    port = probe.port();
  }
  Fixture f(to("127.0.0.1:" + std::to_string(port)));
  // The refusal reaches the socket after a send; the send after that reports it.
  for (int i = 0; i < 50 && f.notices.text().empty(); ++i) {
    f.log().info("into the void");
    ASSERT_TRUE(f.output->flush(10s));
  }
  EXPECT_EQ(f.notices.text(),
            "write udp 127.0.0.1:" + std::to_string(port) + ": connection refused\n");

  testing::GelfReceiver receiver(port);
  f.log().info("heard");
  ASSERT_TRUE(f.output->flush(10s));
  const auto messages = receiver.waitForMessages(1, 10s);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(R"("short_message":"heard")"), std::string::npos);
  EXPECT_EQ(f.output->lost(), 1u);
}

TEST(GelfOutput, FullQueueHoldsTheLoggerUntilTheSenderTakesARecord) {
  testing::GelfReceiver receiver;
  testing::FakeClock gate;  // its first reading holds the sender on its first record
  gate.holdReadings();
  GelfOptions options = to(receiver.address());
  options.queue_capacity = 2;
  options.clock = &gate;
  Fixture f(std::move(options));
  f.log().info("r1");
  ASSERT_TRUE(gate.waitForReadings(1, 10s));  // the sender holds r1
  f.log().info("r2");
  f.log().info("r3");  // the queue is full
  auto blocked = std::async(std::launch::async, [&] { f.log().info("r4"); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(f.output->flush(20ms));
  gate.open();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(f.output->flush(10s));

  const auto messages = receiver.waitForMessages(4, 10s);
  ASSERT_EQ(messages.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(messages[i].find("\"short_message\":\"r" + std::to_string(i + 1) + '"'),
              std::string::npos)
        << messages[i];
  }
}

}  // namespace
}  // namespace kestrune
