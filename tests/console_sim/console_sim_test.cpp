/*
 * Runs the console simulator as a separate process and tests it together with the client code that
 * signs in and fetches events. Fixture tests go through Login(), RefreshToken() and
 * gatherEvents(), with settings in config() and tokens in the global JWT, so both are reset around
 * each of them. Other tests talk to the simulator with a bare HTTP client, or run the program to
 * its end and judge its exit status and output. Sign-in comes first, because event requests carry
 * the token it hands out.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "api/auth.hpp"
#include "api/events.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "setup/api_settings_setup.hpp"
#include "support/gather_events.hpp"
#include "support/json_tree.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/recording_reporter.hpp"
#include "support/scoped_env.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"

namespace kestrune {
namespace {

using testing::SimProcess;

// The fields of one answered event that the window tests compare. second is the timestamp cut to
// whole seconds, and a resumed request starts one past it.
struct Seen {
  std::string id;
  std::string timestamp;
  std::int64_t second;  // of the timestamp
  std::string source;
  std::int64_t severity;
};

std::int64_t unixSecondOf(std::string_view rfc3339) {
  // The simulator writes UTC with a fixed layout: 2026-01-01T00:00:00.000Z.
  std::tm tm{};
  // The first 19 characters end at the seconds, so the fraction and the Z are dropped. strptime()
  // needs a terminated string, hence the copy.
  const std::string text(rfc3339.substr(0, 19));
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // timegm() reads the fields as UTC, where mktime() would shift them by the local time zone.
  // 2023-11-14T22:13:20 gives 1700000000.
  return timegm(&tm);
}

// POSTs an events request with a valid token and answers the events.
std::vector<Seen> fetch(httplib::Client& client, const std::string& token, std::int64_t from,
                        std::int64_t to, const std::string& filters = "") {
  // Both bounds go out as quoted strings. filters is pasted in before the closing brace, so it
  // must be empty or start with a comma.
  const std::string body = R"({"start_timestamp":")" + std::to_string(from) +
                           R"(","end_timestamp":")" + std::to_string(to) + R"(")" + filters + "}";
  httplib::Headers headers{{"Authorization", "Bearer " + token}};
  auto res = client.Post("/apiv1/customer/events", headers, body, "application/json");
  EXPECT_TRUE(res);
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // above and the early return keeps the missing answer from being read.
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << res->body;
  std::vector<Seen> out;
  const auto doc = testing::parseJson(res->body);
  EXPECT_TRUE(doc) << res->body;
  if (!doc) return {};
  const testing::JsonValue& events = (*doc)["data"]["events"];
  EXPECT_EQ(events.kind(), testing::JsonValue::Kind::Array) << res->body;
  for (const testing::JsonValue& e : events.items()) {
    Seen s;
    s.id = std::string(e["id"].string().value());
    s.timestamp = std::string(e["timestamp"].string().value());
    s.second = unixSecondOf(s.timestamp);
    s.source = std::string(e["source"].string().value());
    s.severity = e["severity"].int64().value();
    out.push_back(s);
  }
  return out;
}

// An empty string stands for a failed request, a status other than 200 or an answer without a
// token. The key is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
std::string signIn(httplib::Client& client, const std::string& key) {
  auto res = client.Post("/apiv1/customer/login", R"({"api_key":")" + key + R"(","version":"1.0"})",
                         "application/json");
  if (!res || res->status != 200) return {};
  const auto doc = testing::parseJson(res->body);
  const auto token = doc ? (*doc)["data"]["access_token"].string() : std::nullopt;
  return token ? std::string(*token) : std::string();
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ConsoleSimApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config().reset();
    config().setDefault("api.url", Value::ofText(sim.url("/apiv1/customer")));
    config().setDefault("api.key", Value::ofText("s3cret-key"));
    config().setDefault("minimum_severity", Value::ofInteger(1));
    // The token is global, so one left by an earlier test would otherwise still be in place here.
    JWT = {};
  }
  void TearDown() override {
    config().reset();
    JWT = {};
  }

  // Members are built before SetUp() runs, so the simulator exists when its URL is asked for. The
  // history of 600 seconds covers the 300 seconds the round trip requests.
  SimProcess sim{{"--api-key", "s3cret-key", "--rate", "5", "--history", "600", "--seed", "7"}};
  testing::RecordingReporter reports;
  testing::LogCapture log{AppLogger()};
};

TEST_F(ConsoleSimApiTest, SignInRefreshAndEventsRoundTrip) {
  ASSERT_TRUE(Login(readApiSettings(config())).has_value());
  EXPECT_FALSE(JWT.AccessToken.empty());
  EXPECT_FALSE(JWT.RefreshToken.empty());
  const std::string firstAccess = JWT.AccessToken;
  ASSERT_TRUE(RefreshToken(readApiSettings(config())).has_value());
  EXPECT_NE(JWT.AccessToken, firstAccess);

  TimeValue start;
  start.unix_seconds = nowSeconds() - 300;
  auto events = testing::gatherEvents(start);
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_GE(events->size(), 1000u);  // 5 a second for 300 seconds
  std::set<std::string> sources;
  for (const auto& e : *events) {
    sources.insert(e.Source);
    EXPECT_GE(e.Severity, 1);
    EXPECT_LE(e.Severity, 10);
    EXPECT_FALSE(e.SensorId.empty());
    if (e.Source == "client") {
      EXPECT_FALSE(e.ClientMAC.empty());
    }
    if (e.Source == "ap") {
      EXPECT_FALSE(e.BSSID.empty());
    }
    if (e.Source == "bluetooth") {
      EXPECT_FALSE(e.BTAddress.empty());
    }
    if (e.Source == "celltower") {
      EXPECT_FALSE(e.CellTowerMCC.empty());
    }
  }
  EXPECT_EQ(sources, (std::set<std::string>{"sensor", "client", "ap", "bluetooth", "celltower"}));
  EXPECT_TRUE(reports.messages().empty());

  const std::string requestLog = sim.requestLog();
  EXPECT_NE(requestLog.find("POST /apiv1/customer/login 200"), std::string::npos) << requestLog;
  EXPECT_NE(requestLog.find("GET /apiv1/customer/refresh 200"), std::string::npos);
  EXPECT_EQ(requestLog.find("s3cret-key"), std::string::npos);
}

TEST_F(ConsoleSimApiTest, AWrongKeyIsRefusedWithAnErrorRecord) {
  config().setDefault("api.key", Value::ofText("wrong"));
  auto got = Login(readApiSettings(config()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Invalid API key");
}

TEST_F(ConsoleSimApiTest, FaultSwitchesApplyToTheNextRequests) {
  ASSERT_TRUE(Login(readApiSettings(config())).has_value());
  httplib::Client control("127.0.0.1", sim.port());
  // The fault lasts for two events requests, which the loop below uses up. The third call then
  // succeeds without the fault being cleared.
  auto res = control.Post("/_sim/fault?name=html-500&count=2&op=events", "", "text/plain");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);

  TimeValue start;
  start.unix_seconds = nowSeconds() - 5;
  for (int i = 0; i < 2; ++i) {
    auto events = testing::gatherEvents(start);
    ASSERT_FALSE(events.has_value());  // a 500 with HTML is a failed call, never 0 events
    EXPECT_NE(events.error().message.find(R"(answered status 500 with content type "text/html)"),
              std::string::npos)
        << events.error().message;
  }
  auto events = testing::gatherEvents(start);
  ASSERT_TRUE(events.has_value());
  EXPECT_FALSE(events->empty());

  // An expired access token is refreshed inside the call.
  ASSERT_TRUE(control.Post("/_sim/fault?name=expire-token&op=events", "", "text/plain"));
  events = testing::gatherEvents(start);
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_FALSE(events->empty());
  // Success alone could mean the token was still accepted. The log line proves that the refresh
  // path was taken.
  EXPECT_NE(log.text().find("API Token expired, refreshing . . ."), std::string::npos);

  ASSERT_TRUE(control.Post("/_sim/fault?name=redirect&op=events", "", "text/plain"));
  EXPECT_FALSE(testing::gatherEvents(start).has_value());
  auto stats = control.Get("/_sim/stats");
  ASSERT_TRUE(stats);
  // The failed call together with a hit count of 0 shows that the client did not follow the
  // redirect.
  EXPECT_NE(stats->body.find(R"("redirect_hits":0)"), std::string::npos) << stats->body;

  EXPECT_EQ(control.Post("/_sim/fault?name=nonsense", "", "text/plain")->status, 400);
}

// What `curl -X POST` sends: no body and no Content-Length. The answer's status line.
std::string postWithoutBody(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Connection: close makes the server hang up after its answer, which is what ends the receive
    // loop below.
    const std::string request =
        "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // With MSG_NOSIGNAL a connection closed by the peer gives an error instead of a SIGPIPE that
    // would end the test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[512];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(ConsoleSimApiTest, ControlEndpointsTakeAPostWithoutABody) {
  ASSERT_TRUE(Login(readApiSettings(config())).has_value());
  EXPECT_EQ(postWithoutBody(sim.port(), "/_sim/fault?name=html-500&op=events"), "HTTP/1.1 200 OK");
  TimeValue start;
  start.unix_seconds = nowSeconds() - 5;
  auto events = testing::gatherEvents(start);
  ASSERT_FALSE(events.has_value()) << "the fault applies";
  EXPECT_EQ(postWithoutBody(sim.port(), "/_sim/expire"), "HTTP/1.1 200 OK");
  EXPECT_EQ(postWithoutBody(sim.port(), "/_sim/fault?name=nonsense"), "HTTP/1.1 400 Bad Request");
}

// Trials over TLS without a proxy in front: the simulator serves HTTPS with the certificate it is
// given, the client signs in through it when it trusts that certificate, and plain HTTP to the
// port gets no answer.
TEST(ConsoleSim, ServesHttpsWithTheGivenCertificate) {
  testing::TempDir dir;
  const auto cert = testing::makeTestCert(dir.path());
  SimProcess sim({"--tls-cert", cert.cert.string(), "--tls-key", cert.key.string()});
  // SSL_CERT_FILE names the file from which OpenSSL takes its default trusted certificates, so it
  // is set before Login() connects.
  testing::ScopedEnv trust("SSL_CERT_FILE", cert.cert.string());
  config().reset();
  config().setDefault("api.url", Value::ofText("https://127.0.0.1:" + std::to_string(sim.port()) +
                                               "/apiv1/customer"));
  config().setDefault("api.key", Value::ofText("k"));
  JWT = {};
  auto signed_in = Login(readApiSettings(config()));
  EXPECT_TRUE(signed_in.has_value()) << signed_in.error().message;
  EXPECT_FALSE(JWT.AccessToken.empty());
  config().reset();
  JWT = {};

  httplib::Client plain("127.0.0.1", sim.port());
  plain.set_read_timeout(5, 0);
  auto res = plain.Get("/_sim/stats");
  EXPECT_FALSE(res && res->status == 200);
}

TEST(ConsoleSim, TlsNeedsBothCertificateAndKey) {
  testing::TempDir dir;
  const auto cert = testing::makeTestCert(dir.path());
  const auto run = testing::runProcess(CONSOLE_SIM_BIN, {"--tls-cert", cert.cert.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--tls-cert and --tls-key: give both"), std::string::npos) << run.err;
  // Both options are given this time, but the key file takes the certificate's place. The option
  // check passes and loading fails, with status 1 instead of 2.
  const auto bad = testing::runProcess(
      CONSOLE_SIM_BIN, {"--tls-cert", cert.key.string(), "--tls-key", cert.key.string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cannot load the certificate"), std::string::npos) << bad.err;
}

TEST(ConsoleSim, WindowsAreHalfOpenAndCutAtWholeSeconds) {
  // At 7 events a second, five whole seconds or 35 events fit under the cap of 40. An answer cut
  // inside a second would lose the rest of it, because resuming skips to the next second.
  SimProcess sim({"--rate", "7", "--history", "120", "--max-events", "40", "--seed", "3"});
  httplib::Client client("127.0.0.1", sim.port());
  const std::string token = signIn(client, "any key works");
  ASSERT_FALSE(token.empty());

  const std::int64_t now = nowSeconds();
  // The span from a to c is 80 seconds, lies inside the 120 seconds of history and ended 20
  // seconds ago, so it is over before the first request.
  const std::int64_t a = now - 100, b = now - 60, c = now - 20;

  // Resuming one second past the last event, as the service does, sees every event of [a, c)
  // once, although each answer is cut to at most 40 events.
  std::vector<Seen> resumed;
  for (std::int64_t from = a; from < c;) {
    auto part = fetch(client, token, from, c);
    ASSERT_FALSE(part.empty());
    EXPECT_LE(part.size(), 40u);
    resumed.insert(resumed.end(), part.begin(), part.end());
    from = part.back().second + 1;
  }
  std::set<std::string> ids;
  for (const auto& s : resumed) {
    EXPECT_TRUE(ids.insert(s.id).second) << "twice: " << s.id;
    EXPECT_GE(s.second, a);
    EXPECT_LT(s.second, c);
  }
  EXPECT_EQ(ids.size(), 80u * 7);

  // Two adjacent windows hold the same events as the one window they make up.
  std::set<std::string> halves;
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, c}}) {
    for (std::int64_t at = from; at < to;) {
      auto part = fetch(client, token, at, to);
      if (part.empty()) break;
      // An event at second b belongs to the second window. If both windows held it, the insert
      // would report a duplicate.
      for (const auto& s : part) EXPECT_TRUE(halves.insert(s.id).second);
      at = part.back().second + 1;
    }
  }
  EXPECT_EQ(halves, ids);

  // Filters.
  for (const auto& s : fetch(client, token, a, b,
                             R"(,"minimum_severity":8,"include_sources":["ap","client"],)"
                             R"("exclude_sources":["client"])")) {
    EXPECT_GE(s.severity, 8);
    EXPECT_EQ(s.source, "ap");
  }
}

TEST(ConsoleSim, ASecondFullerThanTheCapIsServedWhole) {
  SimProcess sim({"--rate", "7", "--history", "60", "--max-events", "3"});
  httplib::Client client("127.0.0.1", sim.port());
  const std::string token = signIn(client, "k");
  const std::int64_t a = nowSeconds() - 30;
  std::set<std::string> ids;
  for (std::int64_t from = a; from < a + 5;) {
    auto part = fetch(client, token, from, a + 5);
    // A cap of 3 cannot hold a second of 7 events. The second comes whole, as the other 4 would be
    // skipped by resuming one second later.
    ASSERT_EQ(part.size(), 7u);
    for (const auto& s : part) {
      EXPECT_EQ(s.second, from);
      ids.insert(s.id);
    }
    from = part.back().second + 1;
  }
  EXPECT_EQ(ids.size(), 35u);
}

TEST(ConsoleSim, GeneratedAnswersAreRepeatable) {
  auto generate = [](const std::string& seed, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--generate-answer", "50", "--seed", seed};
    args.insert(args.end(), more.begin(), more.end());
    const auto run = testing::runProcess(CONSOLE_SIM_BIN, args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  const std::string one = generate("9");
  EXPECT_EQ(one, generate("9"));
  EXPECT_NE(one, generate("10"));
  const auto doc = testing::parseJson(one);
  ASSERT_TRUE(doc);
  const testing::JsonValue& events = (*doc)["data"]["events"];
  ASSERT_EQ(events.kind(), testing::JsonValue::Kind::Array);
  EXPECT_EQ(events.items().size(), 50u);

  // --origin places the same events elsewhere in time: from 2023-11-14T22:13:20Z on.
  const auto moved = testing::parseJson(generate("9", {"--origin", "1700000000"}));
  ASSERT_TRUE(moved);
  const auto stamp = (*moved)["data"]["events"][0]["timestamp"].string().value_or("");
  // The prefix leaves out the last digit, so a first event from 22:13:20 up to 22:13:29 passes.
  EXPECT_TRUE(stamp.starts_with("2023-11-14T22:13:2")) << stamp;
  // Equal ids show that the origin moves the first event in time without changing its identity.
  EXPECT_EQ((*moved)["data"]["events"][0]["id"].string(), events[0]["id"].string());
}

}  // namespace
}  // namespace kestrune
