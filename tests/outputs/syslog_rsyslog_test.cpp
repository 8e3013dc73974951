// The syslog output against a real rsyslogd: over UDP, TCP, TLS and the local socket, rsyslog's
// own parsers read the time, host, program name, process id and body of every message; in CEF
// mode the body is the bare CEF line, which a CEF reader reads back into the event's values.
#include "syslog_rsyslog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "cef_reader.hpp"
#include "log/logger.hpp"
#include "outputs/syslog_output.hpp"
#include "outputs/syslog_priority.hpp"
#include "render/cef.hpp"
#include "support/log_capture.hpp"
#include "util/clock.hpp"
#include "util/host_name.hpp"
#include "util/rfc3339.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Rsyslog;

constexpr std::string_view kTag = "kestrune";

enum class Road { Udp, Tcp, Tls, Local };

struct Case {
  std::string name;
  Road road;
  std::string proto;
  std::string facility;
  bool json;
  int info_priority;
  int warning_priority;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A syslog output for the road, handing its records' lines over in the logger's format.
Result<HookPtr> outputTo(const Rsyslog& server, Road road, const std::string& proto, int priority,
                         const Logger& log, SyslogBody body = SyslogBody::Line,
                         SyslogFraming framing = SyslogFraming::Lf) {
  SyslogSettings options;
  options.target.network = road == Road::Local ? "" : proto;
  options.target.local_paths = {server.localSocket().string()};
  const int port = road == Road::Udp ? server.udpPort() : server.tcpPort();
  options.target.address = "127.0.0.1:" + std::to_string(port);
  if (road == Road::Tls) {
    auto trust = TlsTrust::fromPemFile(server.certificate());
    if (!trust) return std::unexpected(trust.error());
    options.target.tls = std::make_shared<const TlsTrust>(std::move(*trust));
  }
  options.priority = priority;
  options.tag = kTag;
  options.body = body;
  options.framing = framing;
  options.format_line = [&log](const Record& r, std::string& out) { log.formatLine(r, out); };
  return makeSyslogOutput(std::move(options), OutputEnv{.name = "syslog"});
}

// "Aug 20 10:15:30" of the local header against rsyslog's reading of it, "2021-08-20T10:15:30...";
// rsyslog supplies the year.
bool sameLocalStamp(std::string_view stamp, std::string_view rfc3339) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (stamp.size() != 15 || rfc3339.size() < 19) return false;
  const std::size_t month = kMonths.find(stamp.substr(0, 3));
  if (month == std::string_view::npos || month % 3 != 0) return false;
  const int day = std::stoi(std::string(stamp.substr(4, 2)));
  return std::stoi(std::string(rfc3339.substr(5, 2))) == static_cast<int>(month / 3 + 1) &&
         std::stoi(std::string(rfc3339.substr(8, 2))) == day &&
         stamp.substr(7) == rfc3339.substr(11, 8);
}

class RsyslogDelivery : public ::testing::TestWithParam<Case> {};

TEST_P(RsyslogDelivery, RsyslogParsesEveryHeaderAndTheBodyArrivesOnce) {
  const Case& c = GetParam();
  Rsyslog server(c.road == Road::Tls ? Rsyslog::Tcp::Tls : Rsyslog::Tcp::Plain);
  ASSERT_TRUE(server.problem().empty()) << server.problem();

  testing::LogCapture capture;
  Logger& log = capture.logger();
  log.setLevel(Level::Trace);
  if (c.json) {
    log.setJsonFormat();
  } else {
    log.setTextFormat(TextSettings::eventLog());
  }
  auto hook = outputTo(server, c.road, c.proto, toPriority(c.facility), log);
  ASSERT_TRUE(hook) << hook.error().message;
  log.addHook(std::move(*hook));

  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    log.info("Rogue access point <seen> near sensor " + std::to_string(i),
             {{"id", "event-" + std::to_string(i)},
              {"severity", std::int64_t{i % 10}},
              {"note", "a \"quoted\" text: with [brackets]"},
              {"client_label", ""}});
  }
  log.warning("warning record");
  log.log(Level::Trace, "trace record, never sent");
  log.info("end-of-run");
  log.flush();  // what the loop does before it saves the position
  ASSERT_TRUE(server.waitFor("end-of-run", 20s)) << ::testing::PrintToString(server.received());

  // What was sent, as rsyslog received it.
  const std::regex network(R"(^<(\d+)>(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)) )"
                           R"((\S+) (\S+)\[(\d+)\]: (.*)$)");
  const std::regex local(R"(^<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) (\S+)\[(\d+)\]: (.*)$)");
  const bool on_local = c.road == Road::Local;
  const std::string pid = std::to_string(::getpid());
  std::map<std::string, int> bodies;  // body -> times received
  std::map<std::string, int> priority_of;
  const auto now = systemClock().now().unix_seconds;
  const auto parsed = server.parsed();
  ASSERT_EQ(parsed.size(), server.received().size());
  for (const auto& p : parsed) {
    SCOPED_TRACE(p.raw);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p.raw, m, on_local ? local : network));
    const std::string body = m[on_local ? 5 : 6].str();
    ++bodies[body];
    priority_of[body] = std::stoi(m[1].str());

    // rsyslog's parsers found every part of the header.
    EXPECT_EQ(p.program, kTag);
    EXPECT_EQ(p.procid, pid);
    EXPECT_EQ(p.msg, " " + body);  // rsyslog keeps the space after "tag:"
    if (on_local) {
      EXPECT_TRUE(sameLocalStamp(m[2].str(), p.time)) << p.time;
    } else {
      EXPECT_EQ(p.host, *hostName());
      const auto sent = parseRfc3339(m[2].str());
      const auto read = parseRfc3339(p.time);
      ASSERT_TRUE(sent && read) << p.time;
      EXPECT_EQ(read->unix_seconds, sent->unix_seconds);
      EXPECT_NEAR(static_cast<double>(sent->unix_seconds), static_cast<double>(now), 120.0);
    }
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
  EXPECT_EQ(parsed.size(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, RsyslogDelivery,
    ::testing::Values(
        Case{"UdpLocal0Text", Road::Udp, "udp", "LOG_LOCAL0", false, 134, 132},
        Case{"TcpDefaultFacilityJson", Road::Tcp, "tcp", "LOG_LOCAL5", true, 174, 172},
        Case{"Tcp4Text", Road::Tcp, "tcp4", "LOG_LOCAL5", false, 174, 172},
        // The certificate turns TLS on whatever the transport says; "local5" is no
        // facility name.
        Case{"TlsOverUdpSettingLowerCaseFacility", Road::Tls, "udp", "local5", false, 6, 4},
        Case{"LocalSocketText", Road::Local, "", "LOG_LOCAL5", false, 174, 172}),
    [](const auto& info) { return info.param.name; });

// Events whose texts hold every character CEF escapes, and some it does not.
std::vector<Event> awkwardEvents() {
  Event a;
  a.Id = "e1|x";
  a.Source = "wifi|ids";
  a.Identifier = "ROGUE=AP";
  a.Summary = R"(Rogue AP "Free|WiFi" a=b \ c)";
  a.Severity = 9;
  a.Timestamp = "2021-06-01T12:00:00+02:00";
  a.Detail = "line one\nline two\r\nkey=value with\\backslash and <angle> & \"quotes\"";
  a.SensorName = "Dock 3 = west";
  a.ESSID = "cs2=forged cs2Label=ESSID";
  a.APTrustLevelName = "Unknown\\";
  a.ClientGroupName = "Guests | VIP";
  a.BSSID = "8c:34:4e:02:e4:65";
  a.ClientMAC = "7c:a4:71:12:20:2f";
  a.SensorId = "sensor-3";
  a.APId = "ap-511";
  a.ClientId = "client-1511";
  Event empty;  // every member empty but the time
  empty.Timestamp = "2021-06-01T10:00:00Z";
  return {a, empty};
}

TEST(RsyslogCef, TheBodyIsTheBareCefLineAndReadsBackIntoTheEventsValues) {
  Rsyslog server;
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  testing::LogCapture capture;
  Logger& log = capture.logger();
  log.setJsonFormat();  // what a line format would wrap around the CEF line: quotes, escapes
  auto hook = outputTo(server, Road::Tcp, "tcp", 168, log, SyslogBody::Message);
  ASSERT_TRUE(hook) << hook.error().message;
  log.addHook(std::move(*hook));

  const auto events = awkwardEvents();
  std::vector<std::string> lines;
  for (const Event& e : events) {
    auto line = CEFFormat(e);
    ASSERT_TRUE(line) << line.error().message;
    lines.push_back(*line);
    log.info(*line);
  }
  log.info("end-of-run");
  log.flush();  // what the loop does before it saves the position
  ASSERT_TRUE(server.waitFor("end-of-run", 20s)) << ::testing::PrintToString(server.received());

  const auto parsed = server.parsed();
  ASSERT_EQ(parsed.size(), events.size() + 1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    SCOPED_TRACE(parsed[i].raw);
    EXPECT_EQ(parsed[i].program, kTag);
    ASSERT_TRUE(parsed[i].msg.starts_with(' '));
    const std::string body = parsed[i].msg.substr(1);
    EXPECT_EQ(body, lines[i]);
    const auto cef = testing::readCef(body);
    ASSERT_TRUE(cef);
    EXPECT_EQ(cef->header, (std::vector<std::string>{"0", "Quillon", e.Source, "1.0", e.Identifier,
                                                     e.Summary, std::to_string(e.Severity)}));
    const auto rt = parseRfc3339(e.Timestamp);
    ASSERT_TRUE(rt);
    const std::map<std::string, std::string> want = {
        {"smac", e.BSSID},
        {"dmac", e.ClientMAC},
        {"rt", std::to_string(rt->unix_seconds * 1000)},
        {"externalId", e.Id},
        {"sourceServiceName", e.SensorId},
        {"msg", e.Detail},
        {"cs1", e.SensorName},
        {"cs1Label", "Sensor Name"},
        {"cs2", e.ESSID},
        {"cs2Label", "ESSID"},
        {"cs3", e.APId},
        {"cs3Label", "AP ID"},
        {"cs4", e.APTrustLevelName},
        {"cs4Label", "AP Trust Level"},
        {"cs5", e.ClientId},
        {"cs5Label", "Client ID"},
        {"cs6", e.ClientGroupName},
        {"cs6Label", "Client Group"},
    };
    EXPECT_EQ(cef->extension, want);
  }
}

struct FramingCase {
  std::string name;
  Road road;
  SyslogFraming framing;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class RsyslogFraming : public ::testing::TestWithParam<FramingCase> {};

// rsyslog's imtcp reads both framings. Under octet counting a message holding a line feed is one
// message (rsyslog shows the line feed as #012); under line feeds it falls apart in two.
TEST_P(RsyslogFraming, EveryMessageIsParsedWholeByItsFrame) {
  const FramingCase& c = GetParam();
  Rsyslog server(c.road == Road::Tls ? Rsyslog::Tcp::Tls : Rsyslog::Tcp::Plain);
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  testing::LogCapture capture;
  Logger& log = capture.logger();
  // The bare message as body: a line format would escape the line feed.
  auto hook = outputTo(server, c.road, "tcp", 168, log, SyslogBody::Message, c.framing);
  ASSERT_TRUE(hook) << hook.error().message;
  log.addHook(std::move(*hook));

  constexpr int kPlain = 30;
  for (int i = 0; i < kPlain; ++i) {
    log.info("plain record " + std::to_string(i) + " with a 17 in it");
    if (i == kPlain / 2) log.info("first line\nsecond line");
  }
  log.info("end-of-run");
  log.flush();
  ASSERT_TRUE(server.waitFor("end-of-run", 20s)) << ::testing::PrintToString(server.received());

  std::map<std::string, int> bodies;
  for (const auto& p : server.parsed()) {
    SCOPED_TRACE(p.raw);
    if (p.raw == "second line") {  // the tail of a split message has no header
      ++bodies[p.raw];
      continue;
    }
    EXPECT_EQ(p.program, kTag);  // the header was found at the frame's start
    ASSERT_TRUE(p.msg.starts_with(' '));
    ++bodies[p.msg.substr(1)];
  }
  for (int i = 0; i < kPlain; ++i) {
    EXPECT_EQ(bodies["plain record " + std::to_string(i) + " with a 17 in it"], 1) << i;
  }
  if (c.framing == SyslogFraming::OctetCounted) {
    EXPECT_EQ(bodies["first line#012second line"], 1);
    EXPECT_EQ(bodies.size(), std::size_t{kPlain + 2});
  } else {
    EXPECT_EQ(bodies["first line"], 1);
    EXPECT_EQ(bodies["second line"], 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Framings, RsyslogFraming,
    ::testing::Values(FramingCase{"TcpOctetCounted", Road::Tcp, SyslogFraming::OctetCounted},
                      FramingCase{"TlsOctetCounted", Road::Tls, SyslogFraming::OctetCounted},
                      FramingCase{"TcpLineFeed", Road::Tcp, SyslogFraming::Lf}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune
