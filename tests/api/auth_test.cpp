#include "api/auth.hpp"

#include <gtest/gtest.h>

#include "config/store.hpp"
#include "log/logger.hpp"
#include "setup/api_settings_setup.hpp"
#include "support/log_capture.hpp"
#include "support/recording_reporter.hpp"
#include "support/scripted_api.hpp"

namespace kestrune {
namespace {

using testing::Canned;

constexpr const char* kTokens =
    R"({"status":"success","data":{"access_token":"a1","refresh_token":"r1"}})";

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config().reset();
    config().setDefault("api.url", Value::ofText(api.root()));
    config().setDefault("api.key", Value::ofText("key&1"));
    JWT = {"old-access", "old-refresh"};
  }
  void TearDown() override {
    config().reset();
    JWT = {};
  }

  size_t countLines(const std::string& message) const {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(message) != std::string::npos;
    return n;
  }

  testing::ScriptedApi api;
  testing::RecordingReporter reports;
  testing::LogCapture log{AppLogger()};
};

TEST_F(AuthTest, LoginSendsTheKeyWithoutAuthorizationAndStoresBothTokens) {
  api.queue("login", {200, "application/json", kTokens});
  ASSERT_TRUE(Login(readApiSettings(config())).has_value());
  EXPECT_EQ(JWT, (Tokens{"a1", "r1"}));

  auto seen = api.requests("login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/apiv1/customer/login");
  EXPECT_EQ(seen[0].body, R"({"api_key":"key\u00261","version":"1.0"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "VARN kestrune v1.2.0");
  EXPECT_FALSE(seen[0].has("Authorization"));
  EXPECT_TRUE(reports.messages().empty());
}

TEST_F(AuthTest, LoginAddressKeepsTheQueryAndIgnoresATrailingSlash) {
  api.byDefault("login", {200, "application/json", kTokens});
  for (std::string suffix : {"/", "", "/?tenant=7"}) {
    config().setDefault("api.url", Value::ofText(api.root() + suffix));
    ASSERT_TRUE(Login(readApiSettings(config())).has_value()) << suffix;
  }
  auto seen = api.requests("login");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/apiv1/customer/login");
  EXPECT_EQ(seen[1].target, "/apiv1/customer/login");
  EXPECT_EQ(seen[2].target, "/apiv1/customer/login?tenant=7");
}

TEST_F(AuthTest, UnsetKeyStillSignsIn) {
  config().reset();
  config().setDefault("api.url", Value::ofText(api.root()));
  api.queue("login", {200, "application/json", kTokens});
  ASSERT_TRUE(Login(readApiSettings(config())).has_value());
  EXPECT_EQ(api.requests("login").at(0).body, R"({"api_key":"","version":"1.0"})");
}

TEST_F(AuthTest, LoginAnswers) {
  struct Case {
    const char* name;
    Canned answer;
    bool ok;
    Tokens after;
    std::string error;  // exact text, or a prefix ending in "*"
  };
  const Tokens old{"old-access", "old-refresh"};
  const Case cases[] = {
      // Answers that carry no tokens fail: signed in with nothing, every cycle would see 0 events.
      {"no data",
       {200, "application/json", R"({"status":"success"})"},
       false,
       old,
       "login answer carries no access token: *"},
      {"blank access token",
       {200, "application/json", R"({"data":{"access_token":" \u3000","refresh_token":"r"}})"},
       false,
       old,
       "login answer carries no access token: *"},
      {"html 500",
       {500, "text/html", "<html>oops</html>"},
       false,
       old,
       "unexpected login answer: *"},
      {"html 404",
       {404, "text/html", "<html>nope</html>"},
       false,
       old,
       "unexpected login answer: *"},
      {"not json 200", {200, "text/plain", kTokens}, false, old, "unexpected login answer: *"},
      {"no content", {204, "application/json", ""}, false, old, "unexpected login answer: *"},
      {"error record",
       {403, "application/json", R"({"status":"error","message":"Invalid API key","code":"E1"})"},
       false,
       old,
       "Invalid API key"},
      {"error record with other status",
       {400, "application/json", R"({"status":"fail","message":"x"})"},
       false,
       old,
       "unexpected login answer: *"},
      {"bad token type",
       {200, "application/json", R"({"data":{"access_token":5}})"},
       false,
       old,
       "decode login answer: *"},
      {"numeric code",
       {401, "application/json", R"({"status":"error","message":"m","code":7})"},
       false,
       old,
       "decode login answer: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JWT = old;
    const size_t reportsBefore = reports.messages().size();
    api.queue("login", c.answer);
    auto got = Login(readApiSettings(config()));
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(JWT, c.after);
    if (c.ok) {
      EXPECT_EQ(reports.messages().size(), reportsBefore);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    reports.expectReportedOnce(got.error().message, c.error, reportsBefore);
  }
}

TEST_F(AuthTest, AnUnexpectedAnswerNamesStatusContentTypeAndAddressWithoutUserInfoOrQuery) {
  const std::string root = api.root();  // http://127.0.0.1:<port>/apiv1/customer
  config().setDefault("api.url", Value::ofText("http://user:pw@" + root.substr(7) + "?key=s3"));
  api.queue("login", {404, "text/html; charset=utf-8", "<html>Not Found</html>"});
  auto got = Login(readApiSettings(config()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "unexpected login answer: POST " + root +
                                     R"(/login answered status 404 with content type )"
                                     R"("text/html; charset=utf-8")");

  api.queue("login", {400, "application/json", R"({"status":"fail","message":"no such tenant"})"});
  got = Login(readApiSettings(config()));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.ends_with(R"("application/json": no such tenant)"))
      << got.error().message;
  EXPECT_EQ(reports.messages().size(), 2u);
}

TEST_F(AuthTest, RefreshAnswerWithoutAnAccessTokenFailsAndKeepsTheTokens) {
  for (Canned answer : {Canned{200, "application/json", R"({"data":{"refresh_token":"r9"}})"},
                        Canned{502, "text/html", "<html>bad gateway</html>"}}) {
    api.queue("refresh", answer);
    auto got = RefreshToken(readApiSettings(config()));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with("refresh answer carries no access token: GET ") ||
                got.error().message.starts_with("unexpected refresh answer: GET "))
        << got.error().message;
    EXPECT_EQ(JWT, (Tokens{"old-access", "old-refresh"}));
  }
  EXPECT_EQ(reports.messages().size(), 2u);
}

TEST_F(AuthTest, LoginFailsWithoutTouchingTheNetworkWhenApiUrlDoesNotParse) {
  config().setDefault("api.url", Value::ofText("not a url"));
  auto got = Login(readApiSettings(config()));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("parse api.url")) << got.error().message;
  EXPECT_EQ(reports.messages(), std::vector<std::string>{got.error().message});
  EXPECT_TRUE(api.fake().requests().empty());
  EXPECT_EQ(JWT, (Tokens{"old-access", "old-refresh"}));
}

TEST_F(AuthTest, LoginRefusesARedirect) {
  api.queue("login", {307, "application/json", "{}", {{"Location", "/apiv1/customer/events"}}});
  auto got = Login(readApiSettings(config()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(reports.messages().size(), 1u);
  EXPECT_TRUE(api.requests("events").empty());
  EXPECT_EQ(JWT, (Tokens{"old-access", "old-refresh"}));
}

TEST_F(AuthTest, RefreshSendsTheRefreshTokenAndReplacesOnlyTheAccessToken) {
  api.queue("refresh",
            {200, "application/json", R"({"data":{"access_token":"a2","refresh_token":"r2"}})"});
  ASSERT_TRUE(RefreshToken(readApiSettings(config())).has_value());
  EXPECT_EQ(JWT, (Tokens{"a2", "old-refresh"}));
  auto seen = api.requests("refresh");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer old-refresh");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(AuthTest, RefreshWithAnEmptyTokenSendsNoAuthorization) {
  JWT.RefreshToken = "";
  api.queue("refresh", {200, "application/json", R"({"data":{"access_token":"a2"}})"});
  ASSERT_TRUE(RefreshToken(readApiSettings(config())).has_value());
  EXPECT_FALSE(api.requests("refresh").at(0).has("Authorization"));
}

TEST_F(AuthTest, RefreshAnswered401SignsInAgain) {
  api.queue("refresh", {401, "text/html", "expired"});
  api.queue("login", {200, "application/json", kTokens});
  ASSERT_TRUE(RefreshToken(readApiSettings(config())).has_value());
  EXPECT_EQ(JWT, (Tokens{"a1", "r1"}));
  EXPECT_EQ(countLines("Refresh token expired, logging in . . ."), 1u);
  EXPECT_EQ(api.requests("login").size(), 1u);
  EXPECT_TRUE(reports.messages().empty());
}

TEST_F(AuthTest, RefreshAnswered401ReturnsTheFailedSignInsError) {
  api.queue("refresh", {401, "application/json", R"({"status":"error","message":"expired"})"});
  api.queue("login",
            {403, "application/json", R"({"status":"error","message":"Invalid API key"})"});
  auto got = RefreshToken(readApiSettings(config()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Invalid API key");
  // The 401's own error record is not reported; only the sign-in's.
  EXPECT_EQ(reports.messages(), std::vector<std::string>{"Invalid API key"});
  EXPECT_EQ(JWT, (Tokens{"old-access", "old-refresh"}));
}

TEST_F(AuthTest, RefreshErrorRecordIsReturnedAndKeepsTheTokens) {
  api.queue("refresh", {500, "application/json", R"({"status":"error","message":"try later"})"});
  auto got = RefreshToken(readApiSettings(config()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "try later");
  EXPECT_EQ(reports.messages(), std::vector<std::string>{"try later"});
  EXPECT_EQ(JWT, (Tokens{"old-access", "old-refresh"}));
  EXPECT_EQ(countLines("Refresh token expired"), 0u);
}

}  // namespace
}  // namespace kestrune
