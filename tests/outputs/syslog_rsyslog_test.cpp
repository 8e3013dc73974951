// The syslog output against a real rsyslogd on loopback: UDP, TCP and TLS, text and JSON bodies.
#include "syslog_rsyslog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "log/logger.hpp"
#include "outputs/syslog_output.hpp"
#include "outputs/syslog_priority.hpp"
#include "support/log_capture.hpp"
#include "util/clock.hpp"
#include "util/host_name.hpp"
#include "util/rfc3339.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Rsyslog;

constexpr std::string_view kTag = "/opt/kestrune/bin/kestrune";

struct Case {
  std::string name;
  Rsyslog::Tcp listener;
  std::string proto;
  std::string facility;
  bool json;
  bool tls;
  int info_priority;
  int warning_priority;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RsyslogDelivery : public ::testing::TestWithParam<Case> {};

TEST_P(RsyslogDelivery, EveryRecordArrivesOnceWithItsPriorityHeaderAndLine) {
  const Case& c = GetParam();
  Rsyslog server(c.listener);
  ASSERT_TRUE(server.problem().empty()) << server.problem();

  testing::LogCapture capture;
  Logger& log = capture.logger();
  log.setLevel(Level::Trace);
  if (c.json) {
    log.setJsonFormat();
  } else {
    log.setTextFormat(TextSettings::eventLog());
  }

  SyslogSettings options;
  options.target.network = c.proto;
  const bool udp = c.proto.starts_with("udp") && !c.tls;
  options.target.address = "127.0.0.1:" + std::to_string(udp ? server.udpPort() : server.tcpPort());
  if (c.tls) {
    auto trust = TlsTrust::fromPemFile(server.certificate());
    ASSERT_TRUE(trust) << trust.error().message;
    options.target.tls = std::make_shared<const TlsTrust>(std::move(*trust));
  }
  options.priority = toPriority(c.facility);
  options.tag = kTag;
  options.format_line = [&l = log](const Record& r, std::string& out) { l.formatLine(r, out); };
  auto hook = makeSyslogOutput(std::move(options), OutputEnv{.name = "syslog"});
  ASSERT_TRUE(hook) << hook.error().message;
  log.addHook(std::move(*hook));

  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    log.info("Rogue access point <seen> near sensor " + std::to_string(i),
             {{"id", "event-" + std::to_string(i)},
              {"severity", std::int64_t{i % 10}},
              {"note", "a \"quoted\" text"},
              {"client_label", ""}});
  }
  log.warning("warning record");
  log.log(Level::Trace, "trace record, never sent");
  log.info("end-of-run");
  ASSERT_TRUE(server.waitFor("end-of-run", 20s)) << ::testing::PrintToString(server.received());

  const std::regex header(R"(^<(\d+)> (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)) )"
                          R"((\S+) (\S+)\[(\d+)\]: (.*)$)");
  std::map<std::string, int> bodies;  // body -> times received
  std::map<std::string, int> priority_of;
  const auto now = systemClock().now().unix_seconds;
  for (const std::string& message : server.received()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, header)) << message;
    const auto time = parseRfc3339(m[2].str());
    ASSERT_TRUE(time) << message;
    EXPECT_NEAR(static_cast<double>(time->unix_seconds), static_cast<double>(now), 120.0);
    EXPECT_EQ(m[3].str(), *hostName());
    EXPECT_EQ(m[4].str(), kTag);
    EXPECT_EQ(m[5].str(), std::to_string(::getpid()));
    ++bodies[m[6].str()];
    priority_of[m[6].str()] = std::stoi(m[1].str());
  }

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), std::size_t{kEvents + 3});
  std::size_t sent = 0;
  for (const std::string& line : lines) {
    if (line.find("trace record") != std::string::npos) {
      EXPECT_EQ(bodies.count(line), 0u) << "trace records are not sent";
      continue;
    }
    ++sent;
    EXPECT_EQ(bodies[line], 1) << line;
    const bool warning = line.find("warning record") != std::string::npos;
    EXPECT_EQ(priority_of[line], warning ? c.warning_priority : c.info_priority) << line;
  }
  EXPECT_EQ(server.received().size(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, RsyslogDelivery,
    ::testing::Values(
        Case{"UdpLocal0Text", Rsyslog::Tcp::Plain, "udp", "LOG_LOCAL0", false, false, 134, 132},
        Case{"TcpDefaultFacilityJson", Rsyslog::Tcp::Plain, "tcp", "LOG_LOCAL5", true, false, 174,
             172},
        Case{"Tcp4Text", Rsyslog::Tcp::Plain, "tcp4", "LOG_LOCAL5", false, false, 174, 172},
        // The certificate turns TLS on whatever the transport says; "local5" is no facility name.
        Case{"TlsOverUdpSettingLowerCaseFacility", Rsyslog::Tcp::Tls, "udp", "local5", false, true,
             6, 4}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune
