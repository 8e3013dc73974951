#include "report/sentry_reporter.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "report/dsn.hpp"
#include "support/fake_http_server.hpp"
#include "support/json_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::makeTestCert;
using testing::TempDir;

SentryOptions optionsFor(std::string dsn) {
  SentryOptions o;
  o.dsn = std::move(dsn);
  o.release = "1.2.0";
  o.environment = "production";
  return o;
}

std::string memberText(const testing::JsonValue& doc, const char* key) {
  const auto v = doc[key].string();
  if (!v) return "<missing " + std::string(key) + ">";
  return std::string(*v);
}

TEST(SentryReporter, SendsOneEventPerCaptureWithAuthHeader) {
  FakeHttpServer collector;
  auto made = makeErrorReporter(
      optionsFor("http://pub1:sec1@127.0.0.1:" + std::to_string(collector.port()) + "/prefix/42"));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  auto& reporter = **made;
  reporter.capture(Error{"first failure"});
  reporter.capture(Error{"second \"quoted\" <failure>\n", ErrorKind::Eof});
  reporter.capture(Error{"third"});
  EXPECT_TRUE(reporter.flush(5s));

  const auto got = collector.requests();
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> ids;
  const std::vector<std::string> messages = {"first failure", "second \"quoted\" <failure>\n",
                                             "third"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& r = got[i];
    EXPECT_EQ(r.path, "/prefix/api/42/store/");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const std::string auth = r.header("X-Sentry-Auth");
    EXPECT_TRUE(auth.starts_with("Sentry ")) << auth;
    for (const char* part : {"sentry_version=7", "sentry_client=kestrune/1.2.0", "sentry_key=pub1",
                             "sentry_secret=sec1"})
      EXPECT_NE(auth.find(part), std::string::npos) << part << " in " << auth;

    const auto parsed = testing::parseJson(r.body);
    ASSERT_TRUE(parsed) << r.body;
    const testing::JsonValue& doc = *parsed;
    const std::string id = memberText(doc, "event_id");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    ids.insert(id);
    EXPECT_EQ(memberText(doc, "message"), messages[i]);
    EXPECT_EQ(memberText(doc, "level"), "error");
    EXPECT_EQ(memberText(doc, "release"), "1.2.0");
    EXPECT_EQ(memberText(doc, "environment"), "production");
    EXPECT_EQ(memberText(doc, "platform"), "native");
    EXPECT_TRUE(std::regex_match(memberText(doc, "timestamp"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  }
  EXPECT_EQ(ids.size(), 3u) << "event ids repeat";
}

TEST(SentryReporter, NoSecretInHeaderWhenDsnHasNone) {
  FakeHttpServer collector;
  auto made = makeErrorReporter(
      optionsFor("http://pub1@127.0.0.1:" + std::to_string(collector.port()) + "/7"));
  ASSERT_TRUE(made.has_value());
  (*made)->capture(Error{"x"});
  EXPECT_TRUE((*made)->flush(5s));
  const auto got = collector.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/7/store/");
  EXPECT_EQ(got[0].header("X-Sentry-Auth").find("sentry_secret"), std::string::npos);
}

TEST(SentryReporter, FlushGivesUpAtItsLimitAndCaptureNeverBlocks) {
  FakeHttpServer collector;
  collector.hold(10s);
  auto options = optionsFor("http://pub1@127.0.0.1:" + std::to_string(collector.port()) + "/7");
  options.queue_capacity = 2;
  auto made = makeErrorReporter(options);
  ASSERT_TRUE(made.has_value());
  auto& reporter = **made;

  reporter.capture(Error{"stuck"});
  ASSERT_TRUE(collector.waitForRequests(1, 5s));  // the sender is now held by the collector
  const auto before_captures = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) reporter.capture(Error{"more"});
  const auto before_flush = std::chrono::steady_clock::now();
  EXPECT_FALSE(reporter.flush(200ms));
  const auto after_flush = std::chrono::steady_clock::now();
  EXPECT_LT(before_flush - before_captures, 1s) << "capture blocked on a full queue";
  EXPECT_GE(after_flush - before_flush, 200ms);
  EXPECT_LT(after_flush - before_flush, 3s);
}

// Going away does not wait for a hung service: the report in flight is aborted.
TEST(SentryReporter, DestroyingTheReporterAbortsTheReportInFlight) {
  FakeHttpServer collector;
  collector.hold(60s);
  auto options = optionsFor("http://pub1@127.0.0.1:" + std::to_string(collector.port()) + "/7");
  options.request_timeout = 60s;
  auto made = makeErrorReporter(options);
  ASSERT_TRUE(made.has_value());
  (*made)->capture(Error{"stuck"});
  (*made)->capture(Error{"queued behind it"});
  ASSERT_TRUE(collector.waitForRequests(1, 5s));
  ASSERT_EQ(collector.requests().size(), 1u);

  const auto before = std::chrono::steady_clock::now();
  made->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_EQ(collector.requests().size(), 1u) << "a queued report was sent while stopping";
}

// A service whose certificate is not trusted, or that refuses reports, is told once per kind of
// failure, never with the DSN's keys; a delivery that succeeds lets the next failure be told.
TEST(SentryReporter, FailedDeliveriesAreToldOncePerFailure) {
  TempDir dir;
  FakeHttpServer untrusted(FakeHttpServer::Options{.tls = makeTestCert(dir.path())});
  std::mutex mutex;
  std::vector<std::string> told;
  auto options =
      optionsFor("https://pub1:sec1@127.0.0.1:" + std::to_string(untrusted.port()) + "/7");
  options.on_failure = [&](const std::string& reason) {
    std::lock_guard lock(mutex);
    told.push_back(reason);
  };
  {
    auto made = makeErrorReporter(options);
    ASSERT_TRUE(made.has_value());
    for (int i = 0; i < 3; ++i) (*made)->capture(Error{"x"});
    EXPECT_TRUE((*made)->flush(10s));
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("certificate"), std::string::npos) << told[0];

  told.clear();
  FakeHttpServer refusing;
  options.dsn = "http://pub1:sec1@127.0.0.1:" + std::to_string(refusing.port()) + "/7";
  auto made = makeErrorReporter(options);
  ASSERT_TRUE(made.has_value());
  refusing.answer(403, "");
  (*made)->capture(Error{"refused"});
  (*made)->capture(Error{"refused again"});
  ASSERT_TRUE((*made)->flush(10s));
  refusing.answer(200, "ok");
  (*made)->capture(Error{"delivered"});
  ASSERT_TRUE((*made)->flush(10s));
  refusing.answer(403, "");
  (*made)->capture(Error{"refused after a success"});
  ASSERT_TRUE((*made)->flush(10s));
  EXPECT_EQ(told, std::vector<std::string>(2, "the service answered status 403"));
  for (const auto& line : told) EXPECT_EQ(line.find("sec1"), std::string::npos);
}

TEST(SentryReporter, EmptyDsnAcceptsAndDrops) {
  auto made = makeErrorReporter(optionsFor(""));
  ASSERT_TRUE(made.has_value());
  (*made)->capture(Error{"dropped"});
  EXPECT_TRUE((*made)->flush(0ms));
  EXPECT_EQ(dynamic_cast<SentryReporter*>(made->get()), nullptr);
}

TEST(Dsn, ParsesEveryPart) {
  struct Case {
    std::string text;
    Dsn want;
    std::string store;
  };
  const std::vector<Case> cases = {
      {"https://pub@o1.example.com/42",
       {"https", "pub", "", "o1.example.com", "", "", "42"},
       "https://o1.example.com/api/42/store/"},
      {"http://pub:sec@host:9000/a/b/42/",
       {"http", "pub", "sec", "host", "9000", "/a/b", "42"},
       "http://host:9000/a/b/api/42/store/"},
      {"https://pub@[::1]:8443/7",
       {"https", "pub", "", "[::1]", "8443", "", "7"},
       "https://[::1]:8443/api/7/store/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseDsn(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->public_key, c.want.public_key);
    EXPECT_EQ(got->secret_key, c.want.secret_key);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->project_id, c.want.project_id);
    EXPECT_EQ(got->storeUrl(), c.store);
  }
}

TEST(Dsn, RefusesIncompleteAddressesWithoutQuotingTheKey) {
  for (const std::string text :
       {"", "keyonly", "https://host/42", "https://pubkey9@host", "https://pubkey9@host/",
        "ftp://pubkey9@host/42", "https://pubkey9@/42", "https://pubkey9@host/42?x=1",
        "https://:secret9@host/42"}) {
    SCOPED_TRACE(text);
    const auto got = parseDsn(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message.find("pubkey9"), std::string::npos);
    EXPECT_EQ(got.error().message.find("secret9"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune
