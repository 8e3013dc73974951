#include "outputs/splunk_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/output_env.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScopedEnv;

// Standard error goes to a temporary file for the capture's lifetime.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

Record eventRecord(std::string message) {
  return Record{Level::Info,
                std::move(message),
                {{"severity", std::int64_t{5}}, {"ap_name", std::string("lobby")}},
                TimeValue{1629447330, 0, ZoneKind::Utc, 0},
                std::chrono::seconds(3),
                {}};
}

class SplunkOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { collector.answer(200, R"({"text":"Success","code":0})"); }

  SplunkSettings settings(const std::string& path) const {
    SplunkSettings s;
    s.url = collector.url(path);
    s.token = "tok-secret-123";
    s.envelope = {"sensor-7", "tolvane", "_json", "history"};
    return s;
  }

  testing::TempDir dir;
  testing::TestCert cert = testing::makeTestCert(dir.path());
  ScopedEnv roots{"SSL_CERT_FILE", cert.cert.string()};
  FakeHttpServer collector{{.tls = cert, .keep_alive = true}};
};

TEST_F(SplunkOutputTest, PostsEachRecordByteForByteOverOneKeptConnection) {
  testing::StillClock clock(TimeValue{1700000000, 0, ZoneKind::Utc, 0}, 0s);
  testing::OutputProbe probe("splunk", &clock);
  SplunkOutput output(settings("/services/collector/event?channel=a1"), probe.env());
  ASSERT_EQ(output.fire(eventRecord("first")).delivery, Delivery::Delivered);
  ASSERT_EQ(output.fire(eventRecord("second")).delivery, Delivery::Delivered);

  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/services/collector/event?channel=a1");  // nothing appended
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Splunk tok-secret-123");
  EXPECT_EQ(requests[0].body,
            R"({"time":1700000000,"host":"sensor-7","source":"tolvane","sourcetype":"_json",)"
            R"("index":"history","event":{"ap_name":"lobby","level":"info","message":"first",)"
            R"("severity":5,"time":"2021-08-20 08:15:30 +0000 UTC m=+3.000000000"}})");
  EXPECT_NE(requests[1].body.find(R"("message":"second")"), std::string::npos);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << "a new connection per record";
  EXPECT_EQ(probe.counters().sent, 2u);
  EXPECT_EQ(probe.counters().failed, 0u);
}

// A token with indexer acknowledgement refuses posts without a channel: every post of the process
// names the same one, a random (version 4) UUID.
TEST_F(SplunkOutputTest, EveryPostOfTheProcessNamesOneRequestChannel) {
  testing::OutputProbe probe("splunk");
  SplunkOutput first(settings("/services/collector/event"), probe.env());
  SplunkOutput second(settings("/services/collector/event"), probe.env());
  for (SplunkOutput* output : {&first, &second, &first}) {
    ASSERT_EQ(output->fire(eventRecord("event")).delivery, Delivery::Delivered);
  }
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string channel = requests[0].header("X-Splunk-Request-Channel");
  EXPECT_TRUE(std::regex_match(
      channel, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << channel;
  for (const auto& r : requests) EXPECT_EQ(r.header("X-Splunk-Request-Channel"), channel);
}

// Through the event log: the collector's answer is the one complaint, the line is still written.
TEST_F(SplunkOutputTest, ErrorStatusMakesTheAnswerTheComplaintAndTheLineIsStillWritten) {
  const std::string answer = R"({"text":"Invalid token","code":4})";
  collector.answer(403, answer);
  testing::LogCapture log;
  log.logger().setTextFormat(TextSettings::eventLog());
  testing::OutputProbe probe("splunk");
  log.logger().addHook(
      std::make_unique<SplunkOutput>(settings("/services/collector"), probe.env()));
  StderrCapture err;
  log.logger().info("Rogue AP detected", {{"severity", std::int64_t{8}}});
  EXPECT_EQ(err.text(), "Failed to fire hook: " + answer + "\n");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{R"(level=info msg="Rogue AP detected" severity=8)"});

  collector.answer(403, "");  // no body: the status is the reason
  log.logger().info("again");
  EXPECT_EQ(err.text(),
            "Failed to fire hook: " + answer + "\nFailed to fire hook: splunk: HTTP status 403\n");
  EXPECT_EQ(collector.requests().size(), 2u);
}

TEST_F(SplunkOutputTest, RefusesAServerItsRootsDoNotVouchFor) {
  testing::TempDir other;
  ScopedEnv untrusted("SSL_CERT_FILE", testing::makeTestCert(other.path()).cert.string());
  testing::OutputProbe probe("splunk");
  SplunkOutput output(settings("/services/collector"), probe.env());
  auto fired = output.fire(eventRecord("never delivered"));
  ASSERT_TRUE(fired.failed());
  EXPECT_NE(fired.error.message.find("certificate"), std::string::npos) << fired.error.message;
  EXPECT_EQ(fired.error.message.find("tok-secret-123"), std::string::npos);
  EXPECT_TRUE(collector.requests().empty());
  EXPECT_EQ(probe.counters().failed, 1u);
}

TEST_F(SplunkOutputTest, AnAnswerThatNeverComesEndsAtTheTimeLimit) {
  collector.hold();
  SplunkSettings s = settings("/services/collector");
  s.timeout = 300ms;
  testing::OutputProbe probe("splunk");
  SplunkOutput output(std::move(s), probe.env());
  auto fired = output.fire(eventRecord("held"));
  collector.release();
  ASSERT_EQ(fired.delivery, Delivery::Retry);
  EXPECT_NE(fired.error.message.find("timed out"), std::string::npos) << fired.error.message;
}

}  // namespace
}  // namespace kestrune
