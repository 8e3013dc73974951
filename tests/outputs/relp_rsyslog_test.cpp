// The syslog output's RELP road against a real rsyslogd with imrelp on loopback: what rsyslog
// acknowledged is settled delivered, a killed rsyslogd loses no record, TLS with a test CA.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "outputs/relp_output.hpp"
#include "support/loopback_port.hpp"
#include "support/output_env.hpp"
#include "support/wait_until.hpp"
#include "syslog_rsyslog.hpp"
#include "util/host_name.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::OutputProbe;
using testing::Rsyslog;

constexpr std::string_view kTag = "/opt/kestrune/bin/kestrune";

std::string eventLine(std::uint64_t id) {
  return "level=info msg=\"Rogue access point\" id=relp-event-" + std::to_string(id) + " end\n";
}

// Fires one record carrying event `id` with its line already formatted, as the event log does.
Outcome fireEvent(Hook& hook, std::uint64_t id, Level level = Level::Info) {
  const std::string line = eventLine(id);
  Record record;
  record.level = level;
  record.line = line;
  record.ticket = id;
  return hook.fire(record);
}

// The outcome settled for `ticket`, waiting for it; none when it never came.
std::optional<Outcome> settledFor(const OutputProbe& probe, std::uint64_t ticket) {
  std::optional<Outcome> found;
  testing::waitUntil(
      [&] {
        for (const auto& [t, outcome] : probe.settled())
          if (t == ticket) found = outcome;
        return found.has_value();
      },
      20s);
  return found;
}

RelpSyslogSettings settingsFor(const Rsyslog& server, std::string host, bool tls) {
  RelpSyslogSettings settings;
  settings.target.host = std::move(host);
  settings.target.port = std::to_string(server.relpPort());
  if (tls) settings.target.ca_file = server.certificate().string();
  settings.target.timeout = 2s;
  settings.priority = 168;  // LOG_LOCAL5
  settings.tag = kTag;
  return settings;
}

// Event ids in the messages rsyslog wrote, with how often each came.
std::map<std::uint64_t, int> receivedIds(const Rsyslog& server) {
  static const std::regex id(R"(id=relp-event-(\d+) end$)");
  std::map<std::uint64_t, int> ids;
  for (const std::string& message : server.received()) {
    std::smatch m;
    if (std::regex_search(message, m, id)) ++ids[std::stoull(m[1].str())];
  }
  return ids;
}

struct TlsCase {
  std::string name;
  Rsyslog::Tcp listener;
  bool tls;
};

class RelpDelivery : public ::testing::TestWithParam<TlsCase> {};

TEST_P(RelpDelivery, EveryRecordArrivesOnceAsTheTcpMessageAndIsSettledWhenProvenAcknowledged) {
  const TlsCase& c = GetParam();
  Rsyslog server(c.listener, Rsyslog::Relp::On);
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  OutputProbe probe("syslog");
  // The certificate names localhost and 127.0.0.1; TLS checks the name asked for.
  auto hook = makeRelpSyslogOutput(settingsFor(server, c.tls ? "localhost" : "127.0.0.1", c.tls),
                                   probe.env());
  ASSERT_TRUE(hook) << hook.error().message;

  constexpr std::uint64_t kEvents = 200;
  for (std::uint64_t id = 1; id <= kEvents; ++id) {
    const Outcome outcome = fireEvent(**hook, id, id == 7 ? Level::Warning : Level::Info);
    ASSERT_EQ(outcome.delivery, Delivery::Queued) << id << ": " << outcome.error.message;
  }
  EXPECT_EQ(fireEvent(**hook, kEvents + 1, Level::Trace).delivery, Delivery::Delivered);
  ASSERT_TRUE(testing::waitUntil([&] { return receivedIds(server).size() == kEvents; }, 20s))
      << receivedIds(server).size();

  // The same message as over TCP, framed by RELP instead of a line feed.
  const std::regex message(R"(^<(\d+)>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) (\S+) )"
                           R"((\S+)\[(\d+)\]: (level=info|level=info) .*end$)");
  for (const std::string& text : server.received()) {
    if (text.find("relp-event-") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, message)) << text;
    EXPECT_EQ(m[1].str(), text.find("relp-event-7 ") != std::string::npos ? "172" : "174");
    EXPECT_EQ(m[3].str(), *hostName());
    EXPECT_EQ(m[4].str(), kTag);
    EXPECT_EQ(m[5].str(), std::to_string(::getpid()));
  }
  for (const auto& [id, times] : receivedIds(server)) EXPECT_EQ(times, 1) << id;

  // Settled in order, all but the last `window` ones, which no later send has proven yet.
  const auto window = static_cast<std::uint64_t>(RelpTarget{}.window);
  ASSERT_TRUE(testing::waitUntil([&] { return probe.settled().size() >= kEvents - window; }, 20s));
  const auto settled = probe.settled();
  ASSERT_EQ(settled.size(), kEvents - window);
  for (std::size_t i = 0; i < settled.size(); ++i) {
    EXPECT_EQ(settled[i].first, i + 1);
    EXPECT_EQ(settled[i].second.delivery, Delivery::Delivered);
  }
  EXPECT_EQ(probe.counters().sent.load(), kEvents - window);
  EXPECT_EQ(probe.counters().failed.load(), 0u);

  // A flush closes the session in order: its answer proves the last records, so a cycle's end
  // leaves nothing unsettled; the next record opens a new session.
  EXPECT_TRUE((*hook)->flush(10s));
  const auto all = probe.settled();
  ASSERT_EQ(all.size(), kEvents);
  EXPECT_EQ(all.back().first, kEvents);
  EXPECT_EQ(all.back().second.delivery, Delivery::Delivered);
  EXPECT_EQ(probe.counters().sent.load(), kEvents);
  EXPECT_FALSE(
      (*hook)
          ->fire(Record{Level::Info, "after the flush id=relp-event-999 end", {}, {}, {}, {}})
          .failed());
}

INSTANTIATE_TEST_SUITE_P(Transports, RelpDelivery,
                         ::testing::Values(TlsCase{"Plain", Rsyslog::Tcp::Plain, false},
                                           TlsCase{"TlsWithTestCa", Rsyslog::Tcp::Tls, true}),
                         [](const auto& info) { return info.param.name; });

TEST(RelpTls, ServerCertificateFromAnotherCaIsRefused) {
  Rsyslog server(Rsyslog::Tcp::Tls, Rsyslog::Relp::On);
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  testing::TempDir other;
  const auto other_ca = testing::makeTestCert(other.path());
  OutputProbe probe("syslog");
  auto settings = settingsFor(server, "localhost", true);
  settings.target.ca_file = other_ca.cert.string();
  auto hook = makeRelpSyslogOutput(std::move(settings), probe.env());
  ASSERT_TRUE(hook);
  EXPECT_EQ(fireEvent(**hook, 1).delivery, Delivery::Queued);
  const auto outcome = settledFor(probe, 1);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->delivery, Delivery::Retry);
  EXPECT_NE(outcome->error.message.find("relp localhost:"), std::string::npos)
      << outcome->error.message;
  EXPECT_FALSE(probe.counters().up.load());
  EXPECT_TRUE(receivedIds(server).empty());
}

TEST(RelpTls, ServerCertificateNotNamingTheServerIsRefused) {
  Rsyslog server(Rsyslog::Tcp::Tls, Rsyslog::Relp::On);
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  OutputProbe probe("syslog");
  // The certificate carries 127.0.0.1 only as an IP address; librelp matches DNS names (and the
  // common name), so the address reaches the server but does not name it.
  auto settings = settingsFor(server, "127.0.0.1", true);
  auto hook = makeRelpSyslogOutput(std::move(settings), probe.env());
  ASSERT_TRUE(hook);
  fireEvent(**hook, 1);
  const auto outcome = settledFor(probe, 1);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->delivery, Delivery::Retry);
  EXPECT_TRUE(receivedIds(server).empty());
}

// Under at-least-once the loop hands a record settled Retry over again later; this test plays
// that loop. rsyslogd dies mid-run: nothing it acknowledged is lost, what it had not acknowledged
// is sent again by the next session, and the outage is told once when it begins and once when it
// ends.
class RelpRestart : public ::testing::TestWithParam<TlsCase> {};

TEST_P(RelpRestart, KilledRsyslogLosesNoEvent) {
  const TlsCase& c = GetParam();
  Rsyslog server(c.listener, Rsyslog::Relp::On);
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  OutputProbe probe("syslog");
  auto settings = settingsFor(server, c.tls ? "localhost" : "127.0.0.1", c.tls);
  settings.retry = {.first_delay = 50ms, .longest_delay = 200ms};
  auto hook = makeRelpSyslogOutput(std::move(settings), probe.env());
  ASSERT_TRUE(hook) << hook.error().message;

  constexpr std::uint64_t kEvents = 300;
  const auto all_arrived = [&] {
    const auto ids = receivedIds(server);
    for (std::uint64_t want = 1; want <= kEvents; ++want)
      if (!ids.contains(want)) return false;
    return true;
  };
  std::size_t seen = 0;  // settled outcomes looked at so far
  std::set<std::uint64_t> delivered;
  std::uint64_t retried = 0;
  bool killed = false;
  bool restarted = false;
  std::uint64_t next = 1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(next > kEvents && all_arrived())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stuck at " << next;
    if (next == kEvents / 2 && !killed) {
      server.kill();
      killed = true;
    }
    if (next <= kEvents) {
      ASSERT_EQ(fireEvent(**hook, next++).delivery, Delivery::Queued);
    }
    // The loop's own pause, then what failed goes again.
    std::this_thread::sleep_for(next > kEvents ? 50ms : 2ms);
    const auto settled = probe.settled();
    for (; seen < settled.size(); ++seen) {
      const auto& [ticket, outcome] = settled[seen];
      if (outcome.delivery == Delivery::Delivered) {
        EXPECT_TRUE(delivered.insert(ticket).second) << "settled twice: " << ticket;
        continue;
      }
      ASSERT_EQ(outcome.delivery, Delivery::Retry) << outcome.error.message;
      ++retried;
      fireEvent(**hook, ticket);
    }
    if (!restarted && retried >= 3) {
      ASSERT_TRUE(server.restart()) << server.problem();
      restarted = true;
    }
  }
  ASSERT_TRUE(killed && restarted);
  ASSERT_TRUE((*hook)->flush(10s));
  const auto settled = probe.settled();
  for (; seen < settled.size(); ++seen) {
    if (settled[seen].second.delivery == Delivery::Delivered) delivered.insert(settled[seen].first);
  }
  EXPECT_EQ(delivered.size(), kEvents) << "every record settled delivered once";
  EXPECT_EQ(probe.counters().failed.load(), retried);
  const auto told = probe.toldRecords();
  EXPECT_EQ(std::count(told.begin(), told.end(),
                       "error: Output receiver down; retrying with a growing delay"),
            1);
  EXPECT_EQ(std::count(told.begin(), told.end(), "info: Output receiver back"), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelpRestart,
                         ::testing::Values(TlsCase{"Plain", Rsyslog::Tcp::Plain, false},
                                           TlsCase{"TlsWithTestCa", Rsyslog::Tcp::Tls, true}),
                         [](const auto& info) { return info.param.name; });

TEST(RelpConnect, NothingListeningSettlesRetryAndWaitsBeforeTheNextAttempt) {
  OutputProbe probe("syslog");
  RelpSyslogSettings settings;
  settings.target.host = "127.0.0.1";
  settings.target.port = std::to_string(testing::closedLoopbackPort());
  settings.target.timeout = 1s;
  // Made without a server: the session opens with the first record.
  auto hook = makeRelpSyslogOutput(std::move(settings), probe.env());
  ASSERT_TRUE(hook) << hook.error().message;
  fireEvent(**hook, 1);
  const auto first = settledFor(probe, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->delivery, Delivery::Retry);
  EXPECT_NE(first->error.message.find("connect relp 127.0.0.1:"), std::string::npos)
      << first->error.message;
  // Before the next attempt is due the record fails at once, with the same reason.
  fireEvent(**hook, 2);
  const auto second = settledFor(probe, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->delivery, Delivery::Retry);
  EXPECT_EQ(second->error.message, first->error.message);
  EXPECT_EQ(probe.counters().failed.load(), 2u);
  EXPECT_EQ(probe.toldRecords().size(), 1u);
}

}  // namespace
}  // namespace kestrune
