/*
 * Runs the Splunk output against a local TLS server standing in for the collector, from fire() to
 * the settled outcome. fire() only queues a record; the post happens later, so each test calls
 * flush() before it reads the server's requests or the probe's outcomes, counters and notices.
 * Holding the server's answers keeps one post in flight, which lets a test decide what gathers in
 * the queue behind it. Together the tests fix the request format, batching, the choice between
 * rejecting and retrying, and the behaviour at timeouts and at a stop.
 */
#include "outputs/splunk_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <regex>

#include "support/fake_clock.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/output_env.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"
#include "util/quote.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScopedEnv;

// Standard error goes to a temporary file for the capture's lifetime.
class StderrCapture {
 public:
  // The old descriptor is duplicated before the body points STDERR_FILENO at the file, or there
  // would be nothing to restore. The redirection holds for the whole process, so output of other
  // threads is captured too.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Standard error is put back first, so nothing writes to the file while it is being closed.
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // A file from tmpfile() is removed by closing it.
    std::fclose(file_);
  }
  // Reads with pread() and an offset of its own. The redirected descriptor shares its file
  // position with file_, so a plain read would move the place where the next write to standard
  // error lands.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      // Zero is the end of the file and a negative value an error; both end the reading with what
      // was gathered so far.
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

// The fixed times make the event text predictable: second 1629447330 prints as 2021-08-20 08:15:30
// and the three seconds as m=+3.000000000.
Record eventRecord(std::string message, std::uint64_t ticket = 0) {
  Record record{Level::Info,
                std::move(message),
                {{"severity", std::int64_t{5}}, {"ap_name", std::string("lobby")}},
                TimeValue{1629447330, 0, ZoneKind::Utc, 0},
                std::chrono::seconds(3),
                {}};
  record.ticket = ticket;
  return record;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives each test a TLS collector whose certificate the output trusts through SSL_CERT_FILE, and
// settings that point to it.
class SplunkOutputTest : public ::testing::Test {
 protected:
  // The default answer carries no "ackId", so a record is delivered as soon as the 200 arrives.
  // Tests that need another answer replace it.
  void SetUp() override { collector.answer(200, R"({"text":"Success","code":0})"); }

  SplunkSettings settings(const std::string& path) const {
    SplunkSettings s;
    s.url = collector.url(path);
    s.token = "tok-secret-123";
    s.envelope = {"sensor-7", "tolvane", "_json", "history"};
    return s;
  }

  // The order of these members matters: the certificate is written into the directory, the
  // variable names the certificate, and the server uses it. They are destroyed in reverse, so the
  // server goes before the files it was given.
  testing::TempDir dir;
  testing::TestCert cert = testing::makeTestCert(dir.path());
  ScopedEnv roots{"SSL_CERT_FILE", cert.cert.string()};
  FakeHttpServer collector{{.tls = cert, .keep_alive = true}};
};

TEST_F(SplunkOutputTest, PostsEachRecordByteForByteOverOneKeptConnection) {
  // The envelope's "time" comes from this clock, 1700000000, while the event's own "time" comes
  // from the record and is in 2021.
  testing::FakeClock clock(TimeValue{1700000000, 0, ZoneKind::Utc, 0}, 0s);
  testing::OutputProbe probe("splunk", &clock);
  auto made = makeSplunkOutput(settings("/services/collector/event?channel=a1"), probe.env());
  ASSERT_TRUE(made);
  Hook& output = **made;
  ASSERT_EQ(output.fire(eventRecord("first", 11)).delivery, Delivery::Queued);
  // Flushing between the two records forces two requests; without it they could share one body.
  ASSERT_TRUE(output.flush(10s));
  ASSERT_EQ(output.fire(eventRecord("second", 12)).delivery, Delivery::Queued);
  ASSERT_TRUE(output.flush(10s));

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
  // The same client port on both requests shows that the connection was reused.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << "a new connection per record";
  EXPECT_EQ(probe.counters().sent, 2u);
  EXPECT_EQ(probe.counters().failed, 0u);
  const auto settled = probe.settled();
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0].first, 11u);
  EXPECT_EQ(settled[1].first, 12u);
  EXPECT_EQ(settled[0].second.delivery, Delivery::Delivered);
  EXPECT_EQ(settled[1].second.delivery, Delivery::Delivered);
}

// A token with indexer acknowledgement refuses posts without a channel: every post of the process
// names the same one, a random (version 4) UUID.
TEST_F(SplunkOutputTest, EveryPostOfTheProcessNamesOneRequestChannel) {
  testing::OutputProbe probe("splunk");
  // Two separate outputs are needed to show that the channel belongs to the process and not to one
  // output; the loop below also returns to the first after the second has posted.
  auto first = makeSplunkOutput(settings("/services/collector/event"), probe.env());
  auto second = makeSplunkOutput(settings("/services/collector/event"), probe.env());
  ASSERT_TRUE(first && second);
  for (Hook* output : {first->get(), second->get(), first->get()}) {
    ASSERT_EQ(output->fire(eventRecord("event")).delivery, Delivery::Queued);
    ASSERT_TRUE(output->flush(10s));
  }
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string channel = requests[0].header("X-Splunk-Request-Channel");
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits of a random UUID.
  EXPECT_TRUE(std::regex_match(
      channel, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << channel;
  for (const auto& r : requests) EXPECT_EQ(r.header("X-Splunk-Request-Channel"), channel);
}

// What queues up while a request is out goes in the next requests, several events a body (the
// collector reads concatenated JSON objects), in order, within the bound on records a request.
TEST_F(SplunkOutputTest, RecordsQueuedMeanwhileGoTogetherWithinTheBound) {
  testing::FakeClock clock(TimeValue{1700000000, 0, ZoneKind::Utc, 0}, 0s);
  testing::OutputProbe probe("splunk", &clock);
  SplunkSettings s = settings("/services/collector/event");
  // With a bound of two, the four records go out as r0 alone, then r1 with r2, then r3.
  s.batch_records = 2;
  auto made = makeSplunkOutput(std::move(s), probe.env());
  ASSERT_TRUE(made);
  Hook& output = **made;
  collector.hold();
  output.fire(eventRecord("r0", 1));
  // r0 must have reached the server before more is fired, or it could be batched with r1 and the
  // split would change.
  ASSERT_TRUE(collector.waitForRequests(1, 10s));
  // Tickets run one ahead of the names: ticket 2 carries r1 and ticket 4 carries r3.
  for (std::uint64_t t = 2; t <= 4; ++t) output.fire(eventRecord("r" + std::to_string(t - 1), t));
  collector.release();
  ASSERT_TRUE(output.flush(10s));

  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Each event repeats the whole envelope, so counting its opening counts the events in the body.
  EXPECT_EQ(occurrences(requests[1].body, R"({"time":1700000000,"host":"sensor-7")"), 2u);
  EXPECT_LT(requests[1].body.find(R"("message":"r1")"), requests[1].body.find(R"("message":"r2")"));
  EXPECT_NE(requests[1].body.find(R"("index":"history","event":{"ap_name":"lobby")"),
            std::string::npos);
  EXPECT_NE(requests[2].body.find(R"("message":"r3")"), std::string::npos);
  EXPECT_EQ(occurrences(requests[2].body, R"({"time":)"), 1u);
  EXPECT_EQ(probe.counters().sent, 4u);
  const auto settled = probe.settled();
  ASSERT_EQ(settled.size(), 4u);
  for (std::size_t i = 0; i < settled.size(); ++i) {
    // Records settle in the order they were fired, across the three requests.
    EXPECT_EQ(settled[i].first, i + 1);
    EXPECT_EQ(settled[i].second.delivery, Delivery::Delivered);
  }
}

// A batch refused with 400 is tried again one record at a time: only the record the collector
// refuses alone is failed for good (told once, counted), the others are delivered.
TEST_F(SplunkOutputTest, ARefusedBatchFindsTheRecordRefusedForGood) {
  const std::string refusal = R"({"text":"Invalid data format","code":6})";
  collector.handle(
      "/services/collector/event", [&](const FakeHttpServer::Request& req, FakeHttpServer::Response& res) {
        // The whole body is searched, so a batch containing the bad record is refused as one, as
        // is that record posted alone.
        const bool bad = req.body.find(R"("message":"bad")") != std::string::npos;
        res.status = bad ? 400 : 200;
        res.setContent(bad ? refusal : R"({"text":"Success","code":0})", "application/json");
      });
  testing::OutputProbe probe("splunk");
  auto made = makeSplunkOutput(settings("/services/collector/event"), probe.env());
  ASSERT_TRUE(made);
  Hook& output = **made;
  collector.hold();
  output.fire(eventRecord("first", 1));
  // Once the first post is out and held, the next three gather in the queue and leave as one
  // batch.
  ASSERT_TRUE(collector.waitForRequests(1, 10s));
  output.fire(eventRecord("good", 2));
  output.fire(eventRecord("bad", 3));
  output.fire(eventRecord("fine", 4));
  collector.release();
  ASSERT_TRUE(output.flush(10s));

  // One post for "first", one for the refused batch and three single ones make five.
  EXPECT_EQ(collector.requests().size(), 5u) << "first, the batch of three, then each alone";
  // The refusal of the batch is not told, because it does not yet say which record is at fault.
  // The one line comes from the bad record's own post.
  EXPECT_EQ(probe.toldLines(), "splunk: HTTP status 400: " + quoteText(refusal) + "\n");
  EXPECT_EQ(probe.counters().sent, 3u);
  EXPECT_EQ(probe.counters().failed, 1u);
  std::map<std::uint64_t, Delivery> outcome;
  for (const auto& [ticket, settled] : probe.settled()) outcome[ticket] = settled.delivery;
  EXPECT_EQ(outcome, (std::map<std::uint64_t, Delivery>{{1, Delivery::Delivered},
                                                        {2, Delivery::Delivered},
                                                        {3, Delivery::Rejected},
                                                        {4, Delivery::Delivered}}));
}

// Through the event log: the record's line is still written and fire() does not complain, since
// the post happens later; the collector's answer (or the status when it has none) is the told
// line, and the status decides whether the record is worth retrying.
TEST_F(SplunkOutputTest, ErrorStatusMakesTheAnswerTheToldLineAndTheLineIsStillWritten) {
  // One answer of the collector with the text expected to be told and the outcome expected for the
  // record.
  struct Case {
    int status;
    std::string answer;
    std::string told;
    Delivery outcome;
  };
  const std::string token = R"({"text":"Invalid token","code":4})";
  // A 403 would be answered the same way again, so the record is rejected; 503 and 429 describe a
  // passing state and ask for a retry. With an empty answer the reason ends after the status.
  const std::vector<Case> cases{
      {403, token, "splunk: HTTP status 403: " + quoteText(token), Delivery::Rejected},
      {403, "", "splunk: HTTP status 403", Delivery::Rejected},
      {503, R"({"text":"Server is busy","code":9})",
       "splunk: HTTP status 503: " + quoteText(R"({"text":"Server is busy","code":9})"),
       Delivery::Retry},
      {429, "", "splunk: HTTP status 429", Delivery::Retry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    collector.answer(c.status, c.answer);
    testing::LogCapture log;
    log.logger().setTextFormat(TextSettings::eventLog());
    testing::OutputProbe probe("splunk");
    auto made = makeSplunkOutput(settings("/services/collector"), probe.env());
    ASSERT_TRUE(made);
    // The reference is taken before the pointer moves into the logger. The hook itself stays where
    // it is, so the reference remains good for flush() while the logger holds it.
    Hook& output = **made;
    log.logger().addHook(std::move(*made));
    // Capture starts just before the record is logged, so it sees what the hook call or the later
    // post may write to standard error.
    StderrCapture err;
    log.logger().info("Rogue AP detected", {{"severity", std::int64_t{8}}});
    ASSERT_TRUE(output.flush(10s));
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{R"(level=info msg="Rogue AP detected" severity=8)"});
    // A rejected record says nothing against the collector, which still counts as up, and its
    // reason is a told line. A retry marks the receiver as down and gives one notice instead.
    if (c.outcome == Delivery::Rejected) {
      EXPECT_EQ(probe.toldLines(), c.told + "\n");
      EXPECT_TRUE(probe.counters().up.load());
    } else {  // the collector is down for now: told once, with the answer as the reason
      EXPECT_EQ(probe.toldLines(), "");
      const auto told = probe.notices();
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].message, "Output receiver down; retrying with a growing delay");
      EXPECT_EQ(std::get<Error>(*told[0].fields.find("error")).message, c.told);
      EXPECT_FALSE(probe.counters().up.load());
    }
    // Both kinds count as failed, including the one that may be retried.
    EXPECT_EQ(probe.counters().failed, 1u);
    const auto settled = probe.settled();
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].second.delivery, c.outcome);
  }
}

TEST_F(SplunkOutputTest, RefusesAServerItsRootsDoNotVouchFor) {
  testing::TempDir other;
  // Hides the fixture's trusted root for this test by naming a different certificate, and must be
  // in place before the output is made.
  ScopedEnv untrusted("SSL_CERT_FILE", testing::makeTestCert(other.path()).cert.string());
  testing::OutputProbe probe("splunk");
  auto made = makeSplunkOutput(settings("/services/collector"), probe.env());
  ASSERT_TRUE(made);
  Hook& output = **made;
  output.fire(eventRecord("never delivered", 3));
  // flush() reports that the record was settled, not that it was delivered, so it succeeds here
  // too.
  ASSERT_TRUE(output.flush(10s));
  const auto settled = probe.settled();
  ASSERT_EQ(settled.size(), 1u);
  const Outcome& fired = settled[0].second;
  ASSERT_TRUE(fired.failed());
  EXPECT_NE(fired.error.message.find("certificate"), std::string::npos) << fired.error.message;
  // The error text reaches notices and logs, so the token must not appear in it.
  EXPECT_EQ(fired.error.message.find("tok-secret-123"), std::string::npos);
  const auto told = probe.notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::get<Error>(*told[0].fields.find("error")).message, fired.error.message);
  // The handshake fails before any request is sent, so the token in its header never leaves the
  // process.
  EXPECT_TRUE(collector.requests().empty());
  EXPECT_EQ(probe.counters().failed, 1u);
}

TEST_F(SplunkOutputTest, AnAnswerThatNeverComesEndsAtTheTimeLimit) {
  collector.hold();
  SplunkSettings s = settings("/services/collector");
  // Far below the 10s given to flush(), so the post's own limit is what ends the wait.
  s.timeout = 300ms;
  testing::OutputProbe probe("splunk");
  auto made = makeSplunkOutput(std::move(s), probe.env());
  ASSERT_TRUE(made);
  Hook& output = **made;
  output.fire(eventRecord("held", 5));
  ASSERT_TRUE(output.flush(10s));
  collector.release();
  const auto settled = probe.settled();
  ASSERT_EQ(settled.size(), 1u);
  // A missing answer is no refusal of the record, so it is given back for a retry.
  ASSERT_EQ(settled[0].second.delivery, Delivery::Retry);
  EXPECT_NE(settled[0].second.error.message.find("timed out"), std::string::npos)
      << settled[0].second.error.message;
}

// A full queue makes fire() wait for room, but never past the stop: the stop flag is set by a
// signal handler, so the wait looks at it by itself, and the record is given back to be retried.
TEST_F(SplunkOutputTest, AFullQueueWaitsForRoomButNotPastTheStop) {
  collector.hold();
  // Atomic because the waiting fire() reads it on another thread than the one that sets it. It is
  // declared before the output, whose environment keeps a reference to it.
  std::atomic<bool> stopping{false};
  testing::OutputProbe probe("splunk");
  OutputEnv env = probe.env();
  env.stopping = [&] { return stopping.load(); };
  SplunkSettings s = settings("/services/collector");
  // One place in the queue: with one record in flight and one queued, the third has nowhere to go.
  s.queue_capacity = 1;
  auto made = makeSplunkOutput(std::move(s), env);
  ASSERT_TRUE(made);
  Hook& output = **made;
  output.fire(eventRecord("in flight", 1));
  // The first record has to leave the queue before the second is fired, or the second would
  // already be the one that waits.
  ASSERT_TRUE(collector.waitForRequests(1, 10s));
  output.fire(eventRecord("queued", 2));  // fills the queue
  // fire() is expected to block, so it runs on a thread of its own while this one checks the wait
  // and sets the flag.
  auto waiting = std::async(std::launch::async, [&] { return output.fire(eventRecord("3", 3)); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "waits for room";
  // Nothing wakes the waiting call here and the server is still held, so it can return only by
  // looking at the flag itself.
  stopping = true;
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the stop ends the wait";
  const Outcome given_back = waiting.get();
  EXPECT_EQ(given_back.delivery, Delivery::Retry);
  // The record given back counts as dropped by this output, though its outcome is a retry.
  EXPECT_EQ(probe.counters().dropped, 1u);
  collector.release();
  ASSERT_TRUE(output.flush(10s));
  EXPECT_EQ(probe.counters().sent, 2u) << "what was queued before the stop is still sent";
}

}  // namespace
}  // namespace kestrune
