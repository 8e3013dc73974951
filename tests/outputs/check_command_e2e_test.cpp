// `kestrune check` through the built binary against real peers on loopback: the console
// simulator, rsyslogd (TCP with TLS, RELP), an HTTP server answering as a Splunk collector does,
// and the Kafka mock cluster. One line per check, status 0/1/2, the state file untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "outputs/syslog_rsyslog.hpp"
#include "state/state.hpp"
#include "support/fake_http_server.hpp"
#include "support/line_receiver.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::ProcessRun;
using testing::TempDir;

// Splits at line feeds without adding an empty last line: "a\nb\n" gives "a" and "b", while an
// empty line in the middle is kept. Tests can therefore compare the number of lines directly.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    // With no line feed left, end is npos and the length is still huge, so substr cuts it to the
    // rest of the text; the break below must follow before end + 1 wraps to 0.
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The line of a check, or "" when there is none.
std::string lineOf(const std::string& out, const std::string& name) {
  for (const auto& line : linesOf(out)) {
    // The two spaces before the name are the end of the padded status column, as in "ok
    // syslog: ". Log lines, which start with "time=", are passed over because they may hold the
    // same words.
    if (line.find("  " + name + ": ") != std::string::npos && !line.starts_with("time=")) {
      return line;
    }
  }
  return "";
}

// Gives each test its own directory and console simulator. A test calls configure() first, since
// check() runs the binary in that directory and relies on the kestrune.yaml written there; calling
// configure() again between runs changes the setup while the state file path stays the same.
class CheckCommand : public ::testing::Test {
 protected:
  // A configuration for the simulator plus `extra`.
  void configure(const std::string& extra, const std::string& key = "check-key") {
    // The extra text follows the statefile line directly, so it must start with a top-level YAML
    // key.
    dir_.write("kestrune.yaml", "api:\n  url: " + sim_.url("/apiv1/customer") + "\n  key: " + key +
                                    "\nstatefile: " + state().string() + "\n" + extra);
  }
  ProcessRun check(std::map<std::string, std::string> env = {}) {
    testing::ProcessOptions options;
    options.cwd = dir_.path();
    options.env = std::move(env);
    // emplace keeps a HOME the caller passed and otherwise points it at the test directory, away
    // from the home of whoever runs the tests.
    options.env.emplace("HOME", dir_.path().string());
    // OpenSSL takes its default CA file from this variable, so a value inherited from the
    // developer's shell could change the outcome of the TLS checks.
    options.unset_env = {"SSL_CERT_FILE"};
    return testing::runProcess(KESTRUNE_BIN, {"check"}, options);
  }
  std::filesystem::path state() const { return dir_.path() / "kestrune.state"; }

  TempDir dir_;
  // This is the same key that configure() writes by default, so a test gets a refused login just
  // by passing another one.
  testing::SimProcess sim_{{"--api-key", "check-key"}};
};

TEST_F(CheckCommand, PassesWithoutOutputsAndLeavesAMissingStateFileMissing) {
  configure("");
  const auto r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(lineOf(r.out, "configuration").starts_with("ok      configuration: ")) << r.out;
  // The status takes eight columns, "ok" with six spaces or "FAILED" with two, and these exact
  // comparisons hold the check to that layout.
  EXPECT_EQ(lineOf(r.out, "state file"),
            "ok      state file: " + state().string() + ": not there yet; run creates it");
  EXPECT_TRUE(lineOf(r.out, "console").ends_with(": signed in")) << r.out;
  EXPECT_TRUE(r.out.ends_with("all 4 checks passed\n")) << r.out;
  // The check may report that the file is missing but must leave creating it to run.
  EXPECT_FALSE(std::filesystem::exists(state()));
  // Signed in once, no events asked.
  EXPECT_EQ(sim_.requestLog().find("events"), std::string::npos) << sim_.requestLog();
}

TEST_F(CheckCommand, TellsThePositionAndNeverWritesTheStateFile) {
  StateStruct saved;
  // 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z, the position expected in the
  // output below.
  saved.LastTimestamp = TimeValue{1'800'000'000, 0};
  ASSERT_TRUE(SaveState(saved, state()));
  // Taken after SaveState and before the check, so any difference later comes from the check. A
  // new inode would show a file replaced by rename, and the modification time, compared down to
  // nanoseconds, a write in place even when the size stays equal.
  struct stat before {};
  ASSERT_EQ(::stat(state().c_str(), &before), 0);
  configure("");
  const auto r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lineOf(r.out, "state file"),
            "ok      state file: " + state().string() + ": position 2027-01-15T08:00:00Z");
  struct stat after {};
  ASSERT_EQ(::stat(state().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_size, before.st_size);
}

TEST_F(CheckCommand, AStateFileInUseAWrongKeyAndADeadReceiverFailWithStatusOne) {
  configure("");
  // A running instance holds the state file.
  testing::Process running(KESTRUNE_BIN, {"run"},
                           {.cwd = dir_.path(), .env = {{"HOME", dir_.path().string()}}});
  // Without this wait the check could run before the other process is up and find the state file
  // free.
  ASSERT_TRUE(
      running.waitFor([](const std::string& o,
                         const std::string&) { return o.find("Starting") != std::string::npos; },
                      15s))
      << running.out();
  // Opening a receiver and shutting it down yields a port number that was just free and now has no
  // listener, so the connection is refused at once instead of timing out.
  testing::LineReceiver closed(true);
  const int dead_port = closed.port();
  closed.shutDown();
  // Replaces the configuration only now, after the running instance has started with the good key.
  // Both versions name the same state file, which is what makes the two processes collide.
  configure(
      "syslog:\n  server: 127.0.0.1\n  port: " + std::to_string(dead_port) + "\n  proto: tcp\n",
      "wrong-key");
  const auto r = check();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(lineOf(r.out, "state file"),
            "FAILED  state file: " + state().string() + ": in use by another kestrune process");
  EXPECT_TRUE(lineOf(r.out, "console").starts_with("FAILED  console: ")) << r.out;
  // The failure must be explained without printing the key that was tried.
  EXPECT_EQ(lineOf(r.out, "console").find("wrong-key"), std::string::npos) << "no secret";
  EXPECT_EQ(lineOf(r.out, "syslog"), "FAILED  syslog: dial tcp 127.0.0.1:" +
                                         std::to_string(dead_port) + ": connection refused");
  // State file, console and syslog fail while the configuration itself passes: one failure does
  // not stop the checks after it.
  EXPECT_TRUE(r.out.ends_with("3 of 4 checks failed\n")) << r.out;
}

TEST_F(CheckCommand, AConfigurationThatCannotBeUsedGivesStatusTwoBeforeAnyCheck) {
  // Two separate mistakes, a word where a duration belongs and a port above 65535, must both be
  // reported in one run.
  configure("sleep: three\nsyslog.port: 99999\n");
  const auto r = check();
  EXPECT_EQ(r.status, 2);
  // Standard output carries the check lines, so it stays empty when the configuration is rejected;
  // the messages go to standard error.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(linesOf(r.err).size(), 3u) << r.err;
  EXPECT_NE(r.err.find("sleep: \"three\" in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("syslog.port: \"99999\" in "), std::string::npos) << r.err;
  EXPECT_EQ(sim_.requestLog().find("login"), std::string::npos) << "nothing tried";
}

TEST_F(CheckCommand, EachOutputIsTriedAtItsRealPeerWithoutAnEvent) {
  // One server offers both TLS over TCP and RELP, so the two halves of this test use the same
  // certificate on different ports.
  testing::Rsyslog tls(testing::Rsyslog::Tcp::Tls, testing::Rsyslog::Relp::On);
  ASSERT_TRUE(tls.problem().empty()) << tls.problem();
  testing::FakeHttpServer splunk;
  // The configured URL is the event endpoint, yet the check must ask the health path beside it:
  // "/services/collector/event?channel=x" becomes "/services/collector/health". The answer depends
  // on the token, so a 200 also proves that the token was sent.
  splunk.handle("/services/collector/health", [](const auto& request, auto& response) {
    const bool ok = request.header("Authorization") == "Splunk hec-token";
    response.status = ok ? 200 : 403;
    response.setContent(
        ok ? R"({"text":"HEC is healthy","code":17})" : R"({"text":"Invalid token","code":4})",
        "application/json");
  });
  testing::LineReceiver logstash(true);
  // The file ends in a line feed, but the header has to match "Splunk hec-token" exactly, so the
  // line feed must be stripped on reading.
  dir_.write("hec.token", "hec-token\n");
  const std::string outputs =
      "syslog:\n  server: localhost\n  port: " + std::to_string(tls.tcpPort()) +
      "\n  proto: tcp\n  cert: " + tls.certificate().string() +
      "\ngraylog:\n  server: 127.0.0.1\n  port: 12201\n"
      "logstash:\n  server: 127.0.0.1\n  port: " +
      std::to_string(logstash.port()) +
      "\nsplunk:\n  url: " + splunk.url("/services/collector/event?channel=x") +
      "\n  token_file: " + (dir_.path() / "hec.token").string() + "\n";
  configure(outputs);
  const auto r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lineOf(r.out, "syslog"),
            "ok      syslog: tcp localhost:" + std::to_string(tls.tcpPort()) +
                ": connected, TLS verified");
  // No Graylog receiver is started here. UDP has no handshake that would need one.
  EXPECT_TRUE(lineOf(r.out, "graylog").starts_with("ok      graylog: udp 127.0.0.1:12201"));
  EXPECT_TRUE(lineOf(r.out, "logstash").ends_with(": connected")) << r.out;
  EXPECT_EQ(lineOf(r.out, "splunk"), "ok      splunk: collector healthy: \"HEC is healthy\"");
  // Seven is configuration, state file and console plus the four outputs.
  EXPECT_TRUE(r.out.ends_with("all 7 checks passed\n")) << r.out;
  EXPECT_TRUE(tls.received().empty()) << "nothing sent to syslog";
  EXPECT_EQ(logstash.lineCount(), 0u);
  ASSERT_EQ(splunk.requests().size(), 1u);
  // A GET shows that health was asked for; events go to a collector by POST.
  EXPECT_EQ(splunk.requests().front().method, "GET");

  // RELP opens a session; a wrong collector token is the collector's own words.
  dir_.write("hec.token", "stale\n");
  // This URL has no "/event" at its end and must still lead to the same health path, as the
  // failure line below shows.
  configure("syslog:\n  server: localhost\n  port: " + std::to_string(tls.relpPort()) +
            "\n  proto: relp\n  cert: " + tls.certificate().string() +
            "\nsplunk:\n  url: " + splunk.url("/services/collector") +
            "\n  token_file: " + (dir_.path() / "hec.token").string() + "\n");
  const auto relp = check();
  // One failed check is enough for status 1, although the RELP session opened.
  EXPECT_EQ(relp.status, 1) << relp.out << relp.err;
  EXPECT_EQ(lineOf(relp.out, "syslog"),
            "ok      syslog: relp localhost:" + std::to_string(tls.relpPort()) +
                ": session opened over verified TLS");
  EXPECT_EQ(lineOf(relp.out, "splunk"),
            "FAILED  splunk: GET /services/collector/health: status 403: \"Invalid token\"");
  EXPECT_EQ(relp.out.find("stale"), std::string::npos) << "no secret";
}

TEST_F(CheckCommand, KafkaAsksTheMockClusterForTheTopic) {
  testing::Process cluster(KAFKA_MOCK_BIN,
                           {"--out", (dir_.path() / "topic.txt").string(), "--topic", "kestrune"});
  ASSERT_TRUE(cluster.waitFor(
      [](const std::string& o, const std::string&) { return o.find('\n') != std::string::npos; },
      10s));
  // The cluster's first line is "bootstrap " followed by its address, and the wait above makes
  // sure that line is complete. The prefix is ten characters long, hence substr(10) below.
  const std::string first = cluster.out().substr(0, cluster.out().find('\n'));
  ASSERT_TRUE(first.starts_with("bootstrap ")) << first;
  configure("kafka:\n  brokers: " + first.substr(10) + "\n  topic: kestrune\n");
  const auto r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(lineOf(r.out, "kafka").starts_with("ok      kafka: topic kestrune: ")) << r.out;
  std::ifstream produced(dir_.path() / "topic.txt");
  std::string any;
  // The mock is told to write to this file, so a line in it would mean that the check had produced
  // a record.
  EXPECT_FALSE(std::getline(produced, any)) << "nothing produced: " << any;

  // Nothing is expected to listen on port 1, and the short timeout keeps the metadata request from
  // holding up the test.
  configure("check.timeout: 300ms\nkafka:\n  brokers: 127.0.0.1:1\n  topic: kestrune\n");
  const auto down = check();
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_TRUE(lineOf(down.out, "kafka").starts_with("FAILED  kafka: metadata of topic kestrune: "))
      << down.out;
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Every file of packaging/examples, as written, passes `kestrune check` with only what the unit
// gives the service (KESTRUNE_ variables naming key files) and the addresses of local receivers.
TEST(PackagedExamples, EachPassesCheckAgainstLocalReceivers) {
  TempDir dir;
  testing::SimProcess sim{{"--api-key", "example-key"}};
  testing::Rsyslog rsyslog(testing::Rsyslog::Tcp::Tls, testing::Rsyslog::Relp::On);
  ASSERT_TRUE(rsyslog.problem().empty()) << rsyslog.problem();
  testing::FakeHttpServer http;
  http.handle("/services/collector/health", [](const auto& request, auto& response) {
    response.status = request.header("Authorization") == "Splunk hec-token" ? 200 : 403;
    response.setContent(R"({"text":"HEC is healthy","code":17})", "application/json");
  });
  testing::LineReceiver logstash(true);
  testing::Process cluster(
      KAFKA_MOCK_BIN, {"--out", (dir.path() / "topic.txt").string(), "--topic", "wireless-events"});
  ASSERT_TRUE(cluster.waitFor(
      [](const std::string& o, const std::string&) { return o.find('\n') != std::string::npos; },
      10s));
  const std::string bootstrap =
      cluster.out().substr(10, cluster.out().find('\n') - 10);  // after "bootstrap "

  dir.write("api-key", "example-key\n");
  dir.write("splunk-token", "hec-token\n");
  // The whole webhook URL goes into a file, as the keys do, because its path is the secret.
  dir.write("slack-webhook", http.url("/services/T0/B0/secret") + "\n");
  const std::string cert = rsyslog.certificate().string();
  using Env = std::map<std::string, std::string>;
  // Maps each example's file name to the environment that points its output at a local receiver. A
  // new example needs an entry here, or the lookup below fails.
  const std::map<std::string, Env> receivers{
      {"graylog.yaml", {{"KESTRUNE_GRAYLOG_SERVER", "127.0.0.1"}}},
      {"kafka.yaml", {{"KESTRUNE_KAFKA_BROKERS", bootstrap}}},
      {"logstash.yaml",
       {{"KESTRUNE_LOGSTASH_SERVER", "127.0.0.1"},
        {"KESTRUNE_LOGSTASH_PORT", std::to_string(logstash.port())}}},
      {"slack.yaml", {{"KESTRUNE_SLACK_WEBHOOK_FILE", (dir.path() / "slack-webhook").string()}}},
      {"splunk.yaml",
       {{"KESTRUNE_SPLUNK_URL", http.url("/services/collector/event")},
        {"KESTRUNE_SPLUNK_TOKEN_FILE", (dir.path() / "splunk-token").string()}}},
      {"syslog-relp.yaml",
       {{"KESTRUNE_SYSLOG_SERVER", "localhost"},
        {"KESTRUNE_SYSLOG_PORT", std::to_string(rsyslog.relpPort())},
        {"KESTRUNE_SYSLOG_CERT", cert}}},
      {"syslog.yaml",
       {{"KESTRUNE_SYSLOG_SERVER", "localhost"},
        {"KESTRUNE_SYSLOG_PORT", std::to_string(rsyslog.tcpPort())},
        {"KESTRUNE_SYSLOG_CERT", cert}}},
  };
  std::size_t examples = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(KESTRUNE_SOURCE_DIR) / "packaging/examples")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++examples;
    auto it = receivers.find(name);
    ASSERT_NE(it, receivers.end()) << "an example without local receivers in this test";
    testing::ProcessOptions options;
    options.cwd = dir.path();
    // Works on a copy of the entry, to which the settings shared by all examples are added.
    options.env = it->second;
    options.env["HOME"] = dir.path().string();
    options.env["KESTRUNE_API_URL"] = sim.url("/apiv1/customer");
    options.env["KESTRUNE_API_KEY_FILE"] = (dir.path() / "api-key").string();
    // A state file per example keeps one run from finding what another left behind.
    options.env["KESTRUNE_STATEFILE"] = (dir.path() / (name + ".state")).string();
    const auto r =
        testing::runProcess(KESTRUNE_BIN, {"check", "--config", entry.path().string()}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("level=warning"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    // Configuration, state file, console and the example's single output make four.
    EXPECT_NE(r.out.find("all 4 checks passed\n"), std::string::npos) << r.out;
  }
  // The lookup catches an example without an entry; this catches an entry whose example is gone,
  // such as six files found for seven entries.
  EXPECT_EQ(examples, receivers.size());
  // Looked at after the loop, so it covers the runs of all the examples together.
  EXPECT_TRUE(rsyslog.received().empty());
  EXPECT_EQ(logstash.lineCount(), 0u);
}

}  // namespace
}  // namespace kestrune
