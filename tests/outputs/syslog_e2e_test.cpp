// `kestrune run` with the syslog output: the built binary against the simulated console and a
// real rsyslogd.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "cef_reader.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"
#include "support/text_count.hpp"
#include "support/wait_until.hpp"
#include "syslog_rsyslog.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Process;

// The event log is on the child's standard error, its own messages on standard output. getline
// drops the line feed, so a line can be compared directly with a syslog body.
std::vector<std::string> eventLines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("/events/view/") != std::string::npos) out.push_back(line);
  }
  return out;
}

using testing::count;
using testing::waitUntil;

// Each test keeps its child in a local declared after its rsyslogd, so the child goes first, then
// the server, then the simulator and the folder.
class SyslogRun : public ::testing::Test {
 protected:
  // The settings are pasted under the "syslog:" key, so each line needs its two-space indent and
  // its line feed. Working folder and HOME are both the temporary folder that holds the file.
  std::unique_ptr<Process> start(const std::string& syslog_settings) {
    dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                   "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\nsyslog:\n" +
                                   syslog_settings);
    return std::make_unique<Process>(
        KESTRUNE_BIN, std::vector<std::string>{"run"},
        testing::ProcessOptions{.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
  }

  testing::TempDir dir;
  // The key must equal the one start() writes into kestrune.yaml.
  testing::SimProcess sim{{"--rate", "4", "--seed", "5", "--api-key", "e2e-key"}};
};

TEST_F(SyslogRun, EveryEventReachesTheServerOnceBehindItsHeader) {
  testing::Rsyslog server;
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  auto child = start("  server: 127.0.0.1\n  port: " + std::to_string(server.tcpPort()) +
                     "\n  proto: tcp\n");
  // Waits for three forwarding reports instead of a fixed time, so a slow machine only takes
  // longer. Both outputs are printed if the limit passes.
  ASSERT_TRUE(child->waitFor(
      [](const std::string& o, const std::string&) {
        return count(o, "events received and forwarded to logger") >= 3;
      },
      20s))
      << child->out() << child->err();
  child->stop();
  const auto lines = eventLines(child->err());
  // Without a minimum, the loop over the lines at the end could pass with nothing to compare.
  ASSERT_GE(lines.size(), 10u) << child->err();
  // The last line stands for the ones before it: a TCP stream delivers in order, so once it is in
  // the file the earlier ones have arrived.
  ASSERT_TRUE(server.waitFor(lines.back(), 10s));
  EXPECT_EQ(count(child->out(), "Configuring Syslog hook"), 1u);
  EXPECT_EQ(count(child->err(), "Failed to fire hook"), 0u) << child->err();

  // The tag is the program's base name (it was started by its full path): rsyslog reads it as
  // the program name, beside the process id.
  const std::regex header(
      R"(^<174>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d) \S+ kestrune\[(\d+)\]: (.*)$)");
  // Only a path with a slash makes the program name check below mean anything.
  ASSERT_TRUE(std::string_view(KESTRUNE_BIN).find('/') != std::string_view::npos);
  std::map<std::string, int> bodies;
  for (const auto& parsed : server.parsed()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(parsed.raw, m, header)) << parsed.raw;
    EXPECT_EQ(std::stoi(m[1].str()), child->pid());
    EXPECT_EQ(parsed.program, "kestrune") << parsed.raw;
    EXPECT_EQ(parsed.procid, std::to_string(child->pid())) << parsed.raw;
    ++bodies[m[2].str()];
  }
  // Exactly one: 0 would be a lost event, 2 an event sent twice. operator[] gives 0 for a line
  // that never arrived.
  for (const std::string& line : lines) EXPECT_EQ(bodies[line], 1) << line;
  // A record is sent before its line is written: the stop may fall between the two.
  EXPECT_LE(server.received().size(), lines.size() + 1);
}

TEST_F(SyslogRun, OverRelpEveryEventReachesRsyslogOnce) {
  // The TCP listener stays plain, so the RELP input, which follows the same setting, has no TLS
  // either.
  testing::Rsyslog server(testing::Rsyslog::Tcp::Plain, testing::Rsyslog::Relp::On);
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  auto child = start("  server: 127.0.0.1\n  port: " + std::to_string(server.relpPort()) +
                     "\n  proto: relp\n");
  ASSERT_TRUE(child->waitFor(
      [](const std::string& o, const std::string&) {
        return count(o, "events received and forwarded to logger") >= 3;
      },
      20s))
      << child->out() << child->err();
  child->stop();
  const auto lines = eventLines(child->err());
  ASSERT_GE(lines.size(), 10u) << child->err();
  ASSERT_TRUE(server.waitFor(lines.back(), 10s));
  EXPECT_EQ(count(child->err(), "Failed to fire hook"), 0u) << child->err();

  // 174 is 168 for LOG_LOCAL5 plus 6 for Info, though the settings name no facility. The process
  // id is only digits, so it can go into the pattern unescaped; the program name is left open
  // here.
  const std::regex header(R"(^<174>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d) \S+ \S+\[)" +
                          std::to_string(child->pid()) + R"(\]: (.*)$)");
  std::map<std::string, int> bodies;
  for (const std::string& message : server.received()) {
    if (message.find("/events/view/") == std::string::npos) continue;  // rsyslog's own notices
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, header)) << message;
    ++bodies[m[1].str()];
  }
  for (const std::string& line : lines) EXPECT_EQ(bodies[line], 1) << line;
}

TEST_F(SyslogRun, CertificateFileWithoutCertificateLeavesSyslogOutAndTheRunGoesOn) {
  testing::Rsyslog server(testing::Rsyslog::Tcp::Tls);
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  // The PEM markers are in place but what they enclose is no certificate, so the file opens and
  // the failure comes from its content.
  const auto cert =
      dir.write("syslog-ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto child = start("  server: 127.0.0.1\n  port: " + std::to_string(server.tcpPort()) +
                     "\n  cert: " + cert.string() + "\n");
  ASSERT_TRUE(child->waitFor(
      [](const std::string& o, const std::string&) {
        // Two forwarding reports after the failed setup show that the run was not ended by it.
        return count(o, "events received and forwarded to logger") >= 2;
      },
      20s))
      << child->out() << child->err();
  child->stop();
  const std::string app = child->out();
  const auto configuring = app.find("msg=\"Configuring Syslog hook\"");
  // The line says why: here the certificate file, which holds no certificate to trust.
  const auto unable = app.find(
      "level=error msg=\"Unable to connect to syslog daemon\" error=\"tls: no certificate in ");
  ASSERT_NE(configuring, std::string::npos) << app;
  ASSERT_NE(unable, std::string::npos) << app;
  EXPECT_LT(configuring, unable);
  // Once for the whole run, not once for each event.
  EXPECT_EQ(count(app, "Unable to connect"), 1u);
  EXPECT_FALSE(eventLines(child->err()).empty()) << child->err();
  // With syslog left out there is no hook that could fail for an event, while the event log above
  // still has its lines.
  EXPECT_EQ(count(child->err(), "Failed to fire hook"), 0u);
  // rsyslogd is up and was probed, so an empty list means that nothing was sent, not that nobody
  // listened.
  EXPECT_TRUE(server.received().empty());
}

// CEF mode: the syslog body is the CEF line itself, not the event log's line around it.
TEST_F(SyslogRun, CefModeSendsTheBareCefLine) {
  testing::Rsyslog server;
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  auto child = start("  server: 127.0.0.1\n  port: " + std::to_string(server.tcpPort()) +
                     "\n  proto: tcp\n  format: cef\n");
  ASSERT_TRUE(child->waitFor(
      [](const std::string& o, const std::string&) {
        return count(o, "events received and forwarded to logger") >= 3;
      },
      20s))
      << child->out() << child->err();
  child->stop();
  // Counted in the event log, where the CEF line is the quoted value of msg; the syslog copy must
  // come without that wrapping.
  const std::size_t logged = count(child->err(), "msg=\"CEF:0|Quillon|");
  ASSERT_GE(logged, 5u) << child->err();
  // Waits on parsed() itself, since the checks below read that file and not the one waitFor()
  // searches.
  ASSERT_TRUE(waitUntil([&] { return server.parsed().size() >= logged; }, 10s));

  std::set<std::string> ids;
  for (const auto& parsed : server.parsed()) {
    ASSERT_TRUE(parsed.msg.starts_with(" CEF:0|Quillon|")) << parsed.raw;
    // The parser's msg keeps the space after "tag:", so the CEF text starts at index 1.
    const auto cef = testing::readCef(parsed.msg.substr(1));
    ASSERT_TRUE(cef) << parsed.raw;
    // A line cut short, or a value that broke into another key, would change this number.
    EXPECT_EQ(cef->extension.size(), 18u) << parsed.raw;
    // insert() reports false for an id already in the set, so an event that arrives twice fails
    // here.
    EXPECT_TRUE(ids.insert(cef->extension.at("externalId")).second) << parsed.raw;
    EXPECT_EQ(parsed.msg.find("level="), std::string::npos) << parsed.raw;
  }
  EXPECT_LE(server.parsed().size(), logged + 1);
}

}  // namespace
}  // namespace kestrune
