// The built binary with a Splunk collector that refuses its token with a hostile answer (a line
// feed, a forged application line, terminal escapes, more than a few hundred bytes): each request
// gives one complaint, a record whose answer field holds the collector's text quoted and cut,
// every record is posted, and the event log's lines are still written.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_http_server.hpp"
#include "support/json_tree.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

std::size_t countLines(const std::string& text, std::string_view start) {
  std::size_t n = 0;
  std::size_t at = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
    if (std::string_view(text).substr(at, end - at).starts_with(start)) ++n;
    at = end + 1;
  }
  return n;
}

TEST(SplunkRun, ARefusedTokenGivesOneComplaintPerRequestAndEveryRecordIsPosted) {
  testing::TempDir dir, certs;
  const auto cert = testing::makeTestCert(certs.path());
  testing::FakeHttpServer collector({.tls = cert, .keep_alive = true});
  const std::string answer = R"({"text":"Invalid token","code":4})"
                             "\ntime=\"2026-01-01T00:00:00Z\" level=info msg=\"FORGED APP LINE\"\n"
                             "\x1b[2J\x1b]0;owned\x07" +
                             std::string(600, 'x');
  collector.answer(403, answer);
  // The collector's answer is the refusal's reason: quoted, escaped and cut inside one line.
  const std::string complaint =
      R"(splunk: HTTP status 403: "{\"text\":\"Invalid token\",\"code\":4}\ntime=\"2026-01-01T00:00:00Z\" )"
      R"(level=info msg=\"FORGED APP LINE\"\n\x1b[2J\x1b]0;owned\ax)";
  testing::SimProcess sim{{"--rate", "4", "--seed", "9", "--api-key", "e2e-key"}};
  dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                 "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\n"
                                 "splunk:\n  url: " +
                                 collector.url("/services/collector/event") +
                                 "\n  token: hec-e2e-token\n  index: wireless\n");
  testing::Process child(
      KESTRUNE_BIN, {"run"},
      {.cwd = dir.path(),
       .env = {{"HOME", dir.path().string()}, {"SSL_CERT_FILE", cert.cert.string()}}});
  ASSERT_TRUE(child.waitFor(
      [&](const std::string& o, const std::string& e) {
        return testing::count(o, complaint) >= 3 && countLines(e, "level=info") >= 3;
      },
      15s))
      << child.out() << child.err();
  child.stop();

  const std::string err = child.err();
  const std::size_t events = countLines(err, "level=info msg=");
  const std::size_t complaints = testing::count(child.out(), complaint);
  // The answer stays inside its field: no forged line, no terminal escape, cut short.
  EXPECT_EQ(child.out().find('\x1b'), std::string::npos);
  EXPECT_EQ(child.out().find("\ntime=\"2026-01-01T00:00:00Z\" level=info"), std::string::npos);
  EXPECT_EQ(testing::count(child.out(), "splunk: HTTP status 403"), complaints);
  EXPECT_EQ(testing::count(child.out(), "xxx... (" + std::to_string(answer.size()) + " bytes)\"\n"),
            complaints);
  EXPECT_EQ(countLines(err, "Failed to fire hook: "), 0u) << err;
  EXPECT_EQ(child.out().find("Stopped before every output had sent"), std::string::npos);
  EXPECT_NE(child.out().find(R"(msg="Configuring Splunk hook")"), std::string::npos);

  const auto requests = collector.requests();
  EXPECT_EQ(requests.size(), complaints) << "one complaint per refused request";
  std::size_t posted = 0;
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Splunk hec-e2e-token");
    // One or more events, one JSON object each, concatenated as the collector reads them.
    const auto docs = testing::parseJsonSequence(r.body);
    ASSERT_TRUE(docs) << r.body;
    std::size_t events_in_body = 0;
    for (const testing::JsonValue& doc : *docs) {
      ++events_in_body;
      EXPECT_EQ(doc["index"].string(), "wireless");
      EXPECT_EQ(doc["event"]["level"].string(), "info");
      EXPECT_TRUE(doc["event"]["severity"].int64()) << "a number";
    }
    EXPECT_GE(events_in_body, 1u) << r.body;
    posted += events_in_body;
  }
  // The hook fires before the line is written, so a stop may fall between the two; what was
  // queued is sent before the process ends.
  EXPECT_TRUE(posted == events || posted == events + 1) << posted << " " << events;
  EXPECT_EQ(err.find("hec-e2e-token"), std::string::npos);
  EXPECT_EQ(child.out().find("hec-e2e-token"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
