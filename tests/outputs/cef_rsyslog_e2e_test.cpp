// `kestrune run` in CEF mode against a real rsyslogd, over TCP and UDP: events whose every text
// holds what could end a field, start a key or split a message (pipes, "=", backslashes, line
// breaks, NUL, a forged key, a forged syslog header) arrive as one message each, and a reader of
// the published CEF rules reads every header field and extension value back.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "cef_reader.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"
#include "support/wait_until.hpp"
#include "syslog_rsyslog.hpp"
#include "json/json_writer.hpp"
#include "util/rfc3339.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The event members the CEF line carries, by their JSON keys, and where the line puts them.
struct Slot {
  const char* json;
  int header;       // index among the seven header fields, or -1
  const char* key;  // the extension key, when not in the header
};
constexpr Slot kSlots[] = {
    {"source", 2, nullptr},
    {"identifier", 4, nullptr},
    {"summary", 5, nullptr},
    {"ap_bssid", -1, "smac"},
    {"client_mac", -1, "dmac"},
    {"id", -1, "externalId"},
    {"sensor_id", -1, "sourceServiceName"},
    {"detail", -1, "msg"},
    {"sensor_name", -1, "cs1"},
    {"ap_essid", -1, "cs2"},
    {"ap_id", -1, "cs3"},
    {"ap_trust_level_name", -1, "cs4"},
    {"client_id", -1, "cs5"},
    {"client_group_name", -1, "cs6"},
};

const std::vector<std::string>& awkwardTexts() {
  static const std::vector<std::string> texts = {
      "pipe|and|pipe",
      "a=b x=y",
      "back\\slash \\| \\= \\n \\\\",
      "line\nfeed and carriage\rreturn\r\n",
      std::string("nul\0byte", 8),
      "x cs1=evil msg=x cs1Label=forged",
      "x\n<13>Dec 18 10:00:00 host forged[1]: CEF:0|Evil|x|1|y|z|10|cs1=evil\n<13>again",
      "trailing backslash\\",
  };
  return texts;
}

// One event per awkward text, every member above holding it (tagged with the member's index,
// so that no two values are alike).
std::string awkwardAnswer(std::vector<std::map<std::string, std::string>>& events) {
  std::string answer;
  JsonWriter json(answer);
  json.beginObject().key("status").string("success").key("data").beginObject();
  json.key("events").beginArray();
  for (std::size_t e = 0; e < awkwardTexts().size(); ++e) {
    std::map<std::string, std::string> event;
    json.beginObject();
    for (std::size_t s = 0; s < std::size(kSlots); ++s) {
      event[kSlots[s].json] = std::to_string(e) + "." + std::to_string(s) + awkwardTexts()[e];
      json.key(kSlots[s].json).string(event[kSlots[s].json]);
    }
    event["timestamp"] = "2026-01-01T00:00:0" + std::to_string(e) + ".250Z";
    json.key("timestamp").string(event["timestamp"]);
    json.key("severity").integer(static_cast<std::int64_t>(e) - 3);
    json.endObject();
    events.push_back(std::move(event));
  }
  json.endArray().endObject().endObject();
  return answer;
}

// What a reader of the rules should read back: a NUL is dropped, and in the header a line break
// is a space.
std::string readBack(const std::string& sent, bool header) {
  std::string out;
  for (char c : sent) {
    if (c == '\0') continue;
    out.push_back(header && (c == '\n' || c == '\r') ? ' ' : c);
  }
  return out;
}

class CefThroughRsyslog : public ::testing::TestWithParam<std::string> {};

TEST_P(CefThroughRsyslog, OneMessagePerEventAndEveryFieldReadsBack) {
  const std::string proto = GetParam();
  testing::Rsyslog server;
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  testing::TempDir dir;
  std::vector<std::map<std::string, std::string>> events;
  { std::ofstream(dir.path() / "answer.json", std::ios::binary) << awkwardAnswer(events); }
  testing::SimProcess sim{
      {"--answer-file", (dir.path() / "answer.json").string(), "--api-key", "e2e-key"}};
  const int port = proto == "udp" ? server.udpPort() : server.tcpPort();
  // One cycle: every events request is answered with the same file.
  dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                 "\n  key: e2e-key\nsleep: 1h\nsubminutes: 1\nsyslog:\n"
                                 "  server: 127.0.0.1\n  port: " +
                                 std::to_string(port) + "\n  proto: " + proto +
                                 "\n  format: cef\n");
  testing::Process child(KESTRUNE_BIN, {"run"},
                         {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
  ASSERT_TRUE(child.waitFor(
      [](const std::string& o, const std::string&) {
        return testing::count(o, "events received and forwarded to logger") >= 1;
      },
      30s))
      << child.out() << child.err();
  const bool all =
      testing::waitUntil([&] { return server.received().size() >= events.size(); }, 15s);
  child.stop();
  ASSERT_TRUE(all) << ::testing::PrintToString(server.received());
  EXPECT_EQ(testing::count(child.err(), "Failed to fire hook"), 0u) << child.err();

  const auto parsed = server.parsed();
  ASSERT_EQ(server.received().size(), events.size()) << "one message per event\n"
                                                     << ::testing::PrintToString(server.received());
  ASSERT_EQ(parsed.size(), events.size());
  std::map<std::string, std::size_t> by_id;  // the event read back, by its id as read
  for (const auto& message : parsed) {
    SCOPED_TRACE(message.raw);
    EXPECT_EQ(message.program, "kestrune");
    ASSERT_TRUE(message.msg.starts_with(" CEF:0|Quillon|"));
    const auto cef = testing::readCef(message.msg.substr(1));
    ASSERT_TRUE(cef);
    ASSERT_EQ(cef->header.size(), 7u);
    EXPECT_EQ(cef->extension.size(), 18u);
    const auto id = cef->extension.find("externalId");
    ASSERT_NE(id, cef->extension.end());
    std::size_t e = 0;
    while (e < events.size() && readBack(events[e].at("id"), false) != id->second) ++e;
    ASSERT_LT(e, events.size()) << "an id no event had";
    EXPECT_TRUE(by_id.emplace(id->second, e).second) << "event " << e << " twice";
    const auto& event = events[e];
    for (const Slot& slot : kSlots) {
      SCOPED_TRACE(slot.json);
      const std::string want = readBack(event.at(slot.json), slot.header >= 0);
      if (slot.header >= 0) {
        EXPECT_EQ(cef->header[static_cast<std::size_t>(slot.header)], want);
      } else {
        ASSERT_TRUE(cef->extension.contains(slot.key));
        EXPECT_EQ(cef->extension.at(slot.key), want);
      }
    }
    EXPECT_EQ(cef->header[0], "0");
    EXPECT_EQ(cef->header[1], "Quillon");
    EXPECT_EQ(cef->header[3], "1.0");
    EXPECT_EQ(cef->header[6], std::to_string(static_cast<int>(e) - 3));
    EXPECT_EQ(cef->extension.at("rt"),
              std::to_string(unixMillis(*parseRfc3339(event.at("timestamp")))));
    EXPECT_EQ(cef->extension.at("cs1Label"), "Sensor Name");
    EXPECT_EQ(cef->extension.at("cs6Label"), "Client Group");
  }
  EXPECT_EQ(by_id.size(), events.size());
}

INSTANTIATE_TEST_SUITE_P(Transports, CefThroughRsyslog, ::testing::Values("tcp", "udp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kestrune
