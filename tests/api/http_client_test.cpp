#include "api/http_client.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/store.hpp"
#include "setup/api_settings_setup.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"

namespace kestrune {
namespace {

using testing::FakeHttpServer;
using testing::ScopedEnv;

class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override { config().reset(); }
  void TearDown() override { config().reset(); }
};

std::string gzip(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(ApiClientTest, SendsTheFixedHeadersTheBodyAndNoAuthorizationForABlankToken) {
  FakeHttpServer fake;
  fake.handle("/login", [](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.setContent(R"({"status":"ok"})", "application/json");
  });

  // Blank in Unicode terms too: no-break space, NEL, ideographic space, line separator.
  const std::vector<std::string> blanks = {"", "  \t ",
                                           "\xc2\xa0\xc2\x85 \xe3\x80\x80\xe2\x80\xa8"};
  for (const std::string& token : blanks) {
    ApiClient client = NewApiClient(readApiSettings(config()));
    client.setBearerToken(token);
    auto answer = client.send("POST", fake.url("/login"), R"({"api_key":"k","version":"1.0"})");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.view(), R"({"status":"ok"})");
    EXPECT_EQ(answer->contentType, "application/json");
  }
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), blanks.size());
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/login");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "VARN kestrune v1.2.0");
    EXPECT_EQ(r.header("Content-Length"), "31");
    EXPECT_EQ(r.body, R"({"api_key":"k","version":"1.0"})");
    EXPECT_FALSE(r.has("Authorization"));
    EXPECT_FALSE(r.has("Expect"));
  }
}

TEST_F(ApiClientTest, SendsTheTokenUnchangedAndContentTypeOnAGet) {
  FakeHttpServer fake;
  fake.handle("/refresh", [](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.status = 204;
  });

  ApiClient client = NewApiClient(readApiSettings(config()));
  client.setBearerToken(" tok en");
  auto answer = client.send("GET", fake.url("/refresh?x=1"), "");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 204);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/refresh?x=1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer  tok en");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(ApiClientTest, RefusesATokenThatWouldAddHeaderLines) {
  FakeHttpServer fake;
  fake.handle("/refresh", [](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.status = 204;
  });
  ApiClient client = NewApiClient(readApiSettings(config()));
  client.setBearerToken("abc\r\nX-Evil: 1");
  auto answer = client.send("GET", fake.url("/refresh"), "");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message.find("abc"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());

  // The refusal leaves the client whole: its next request goes out as usual.
  client.setBearerToken("good");
  ASSERT_TRUE(client.send("GET", fake.url("/refresh"), "").has_value());
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer good");
}

TEST_F(ApiClientTest, ARedirectIsATransportErrorAndItsTargetIsNeverContacted) {
  FakeHttpServer fake;
  fake.handle("/login", [&](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.redirect(fake.url("/elsewhere"), 302);
  });
  fake.handle("/elsewhere", [](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.setContent("{}", "application/json");
  });

  ApiClient client = NewApiClient(readApiSettings(config()));
  auto answer = client.send("POST", fake.url("/login"), "{}");
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().message.find("redirect"), std::string::npos) << answer.error().message;
  ASSERT_EQ(fake.requests().size(), 1u);
}

TEST_F(ApiClientTest, CookiesGoWithLaterRequestsOfTheSameClientOnly) {
  FakeHttpServer fake;
  fake.handle("/events", [](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.setHeader("Set-Cookie", "session=s1; Path=/");
    res.status = 401;
  });

  ApiClient first = NewApiClient(readApiSettings(config()));
  ASSERT_TRUE(first.send("POST", fake.url("/events"), "{}").has_value());
  ASSERT_TRUE(first.send("POST", fake.url("/events"), "{}").has_value());
  ApiClient second = NewApiClient(readApiSettings(config()));
  ASSERT_TRUE(second.send("POST", fake.url("/events"), "{}").has_value());

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].has("Cookie"));
  EXPECT_EQ(seen[1].header("Cookie"), "session=s1");
  EXPECT_FALSE(seen[2].has("Cookie"));
}

TEST_F(ApiClientTest, DecompressesGzipAnswers) {
  const std::string json = R"({"data":{"events":[]},"status":"success"})";
  FakeHttpServer fake;
  fake.handle("/events", [&](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.setHeader("Content-Encoding", "gzip");
    res.setContent(gzip(json), "application/json");
  });

  auto answer = NewApiClient(readApiSettings(config())).send("POST", fake.url("/events"), "{}");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->body.view(), json);
  EXPECT_GE(answer->body.committed(), json.size() + 64);  // room for the JSON reader's padding
  EXPECT_EQ(fake.requests().at(0).header("Accept-Encoding"), "gzip");
}

// gzip of n spaces, made a piece at a time so the test itself never holds the inflated text.
std::string gzipOfSpaces(std::size_t n) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string piece(1 << 20, ' ');
  std::string out;
  char buf[1 << 16];
  while (n > 0 || z.avail_in > 0) {
    const std::size_t take = std::min(n, piece.size());
    n -= take;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(take);
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

std::size_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

TEST_F(ApiClientTest, AnAnswerOverTheSizeLimitIsRefusedAsItArrives) {
  constexpr std::size_t kLimit = 1000;
  const std::string exact(kLimit, 'a');
  FakeHttpServer fake;
  fake.handle("/exact", [&](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.setContent(exact, "application/json");
  });
  fake.handle("/over", [&](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.setContent(exact + "b", "application/json");
  });
  ApiClient client;
  client.setMaxAnswerBytes(kLimit);
  auto fits = client.send("POST", fake.url("/exact"), "{}");
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->body.view(), exact);
  auto over = client.send("POST", fake.url("/over"), "{}");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(
      over.error().message.find("the answer is larger than api.max_answer_bytes (1000 bytes)"),
      std::string::npos)
      << over.error().message;

  // The limit comes from the setting.
  config().setDefault("api.max_answer_bytes", Value::ofInteger(999));
  EXPECT_FALSE(
      NewApiClient(readApiSettings(config())).send("POST", fake.url("/exact"), "{}").has_value());
}

TEST_F(ApiClientTest, ASmallGzipBodyThatInflatesPastTheLimitStopsAtTheLimit) {
  constexpr std::size_t kLimit = std::size_t{32} << 20;
  const std::string bomb = gzipOfSpaces(std::size_t{512} << 20);
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  FakeHttpServer fake;
  fake.handle("/events", [&](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.setHeader("Content-Encoding", "gzip");
    res.setContent(bomb, "application/json");
  });
  config().setDefault("api.max_answer_bytes", Value::ofInteger(kLimit));

  const std::size_t before = peakResidentBytes();
  auto answer = NewApiClient(readApiSettings(config())).send("POST", fake.url("/events"), "{}");
  const std::size_t grown = peakResidentBytes() - before;
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().message.find("larger than api.max_answer_bytes"), std::string::npos)
      << answer.error().message;
  // What was taken in stays near the limit, far from the 512 MiB the body inflates to. The
  // address sanitizer keeps freed buffers aside for a while, the smaller ones outgrown included.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kBound = 3 * kLimit;
#else
  constexpr std::size_t kBound = 2 * kLimit;
#endif
  EXPECT_LT(grown, kBound) << grown;
}

TEST_F(ApiClientTest, TransportFailuresNeverShowUserInformationOrQuery) {
  // Nothing listens on a port that a server just released.
  int port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/x?key=hidden";
  auto answer = NewApiClient(readApiSettings(config())).send("POST", url, "{}");
  ASSERT_FALSE(answer.has_value());
  const std::string& text = answer.error().message;
  EXPECT_TRUE(text.starts_with("POST http://127.0.0.1:" + std::to_string(port) + "/x: ")) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);

  for (std::string bad : {"127.0.0.1/x", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    EXPECT_FALSE(NewApiClient(readApiSettings(config())).send("GET", bad, "").has_value()) << bad;
  }
}

TEST_F(ApiClientTest, ASlowAnswerEndsAtTheCallLimit) {
  FakeHttpServer fake;
  fake.hold();  // answered only once the client has given up
  ApiClient client = NewApiClient(readApiSettings(config()));
  client.setCallTimeout(std::chrono::milliseconds(100));
  auto answer = client.send("POST", fake.url("/events"), "{}");
  fake.release();
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().message.find("imed out"), std::string::npos) << answer.error().message;
}

// A forward proxy for plain http: it sees the absolute-form request line and answers itself.
struct FakeProxy {
  FakeHttpServer fake;
  FakeProxy() {
    fake.handleOthers([](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
      res.setContent(R"({"via":"proxy"})", "application/json");
    });
  }
};

TEST_F(ApiClientTest, ApiProxyCarriesEveryRequest) {
  FakeProxy proxy;
  config().setDefault("api.proxy", Value::ofText(proxy.fake.url()));
  const std::string target = "http://127.0.0.1:9/apiv1/customer/events";
  auto answer = NewApiClient(readApiSettings(config())).send("POST", target, "{}");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->body.view(), R"({"via":"proxy"})");
  auto seen = proxy.fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, target);
}

TEST_F(ApiClientTest, EnvironmentProxyAppliesOnlyWithoutApiProxy) {
  FakeProxy proxy;
  FakeHttpServer direct;
  direct.handle("/events", [](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.setContent(R"({"via":"direct"})", "application/json");
  });
  ScopedEnv env("http_proxy", proxy.fake.url());

  auto viaEnv = NewApiClient(readApiSettings(config())).send("POST", direct.url("/events"), "{}");
  ASSERT_TRUE(viaEnv.has_value()) << viaEnv.error().message;
  EXPECT_EQ(viaEnv->body.view(), R"({"via":"proxy"})");

  // A proxy setting that does not parse: one line on standard error, then a direct connection.
  config().setDefault("api.proxy", Value::ofText("http://user:pw@[::1"));
  ::testing::internal::CaptureStderr();
  auto bad = NewApiClient(readApiSettings(config())).send("POST", direct.url("/events"), "{}");
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bad.has_value()) << bad.error().message;
  EXPECT_EQ(bad->body.view(), R"({"via":"direct"})");
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
  EXPECT_EQ(diagnostics.find("pw"), std::string::npos);
  EXPECT_EQ(proxy.fake.requests().size(), 1u);
}

// Every sign-in and event call makes a new client; a bad setting is said once per value, not
// once per call.
TEST_F(ApiClientTest, ABadProxyIsReportedOncePerValue) {
  FakeHttpServer direct;
  direct.handle("/events", [](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.setContent("{}", "application/json");
  });

  ::testing::internal::CaptureStderr();
  for (const char* proxy : {"http://[::1", "http://[::1", "http://[::2", "http://[::1"}) {
    config().setDefault("api.proxy", Value::ofText(proxy));
    EXPECT_TRUE(NewApiClient(readApiSettings(config()))
                    .send("POST", direct.url("/events"), "{}")
                    .has_value())
        << proxy;
  }
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 2) << diagnostics;
  EXPECT_TRUE(diagnostics.starts_with("api.proxy is not a valid URL (")) << diagnostics;
  EXPECT_EQ(direct.requests().size(), 4u);
}

// host:port without a scheme is the usual slip: the diagnostic says how to write it.
TEST_F(ApiClientTest, AProxyWithoutSchemeIsToldHowToWriteIt) {
  config().setDefault("api.proxy", Value::ofText("127.0.0.1:3128"));
  ::testing::internal::CaptureStderr();
  (void)NewApiClient(readApiSettings(config()));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find("api.proxy is not a valid URL ("), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("write it as http://host:port; connecting directly"),
            std::string::npos)
      << diagnostics;
}

// A proxy that is down: the error says the address that failed is the proxy's, and which setting
// named it; a failing direct connection says nothing of a proxy.
TEST_F(ApiClientTest, AProxyThatIsDownIsNamedAsTheProxy) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
  const std::string api = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) +
                          "/apiv1/customer/events";
  struct Case {
    std::string setting;
    std::string env;
    std::string note;  // "" for none
  };
  const Case cases[] = {
      {proxy, "", "that address is the proxy's (api.proxy), not the API's"},
      {"", proxy, "that address is the proxy's (http_proxy), not the API's"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    config().setDefault("api.proxy", Value::ofText(c.setting));
    ScopedEnv env("http_proxy", c.env.empty() ? std::nullopt : std::optional(c.env));
    auto sent = NewApiClient(readApiSettings(config())).send("POST", api, "{}");
    ASSERT_FALSE(sent.has_value());
    const std::string& message = sent.error().message;
    if (c.note.empty()) {
      EXPECT_EQ(message.find("proxy"), std::string::npos) << message;
    } else {
      EXPECT_NE(message.find(c.note), std::string::npos) << message;
    }
  }
}

TEST(ContentType, NamesJsonOnlyInTheForms) {
  struct Case {
    std::string_view value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"application/vnd.api+JSON;v=2", true},
      {"application/json-seq", true},
      {"text/plain; x=application/json", true},
      {"", false},
      {"text/html", false},
      {"application/jsonx", false},
      {"application/json ", false},
      {"application/xml", false},
      {"json", false},
      {"image/json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isJsonContentType(c.value), c.json) << c.value;
}

TEST(AnswerTarget, DependsOnStatusAndContentType) {
  struct Case {
    long status;
    std::string_view type;
    AnswerTarget want;
  };
  const Case cases[] = {
      {200, "application/json", AnswerTarget::Result},
      {299, "application/json", AnswerTarget::Result},
      {204, "application/json", AnswerTarget::Nothing},
      {304, "application/json", AnswerTarget::Nothing},
      {199, "application/json", AnswerTarget::Nothing},
      {400, "application/json", AnswerTarget::Error},
      {401, "application/json", AnswerTarget::Error},
      {503, "application/json", AnswerTarget::Error},
      {200, "text/html", AnswerTarget::Nothing},
      {500, "text/html", AnswerTarget::Nothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answerTarget(c.status, c.type), c.want) << c.status << " " << c.type;
  }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST_F(ApiClientTest, TlsIsVerifiedAgainstTheRootsThatSslCertFileNames) {
  testing::TempDir dir;
  const auto cert = testing::makeTestCert(dir.path());
  FakeHttpServer server({.tls = cert});
  server.handle("/events", [](const FakeHttpServer::Request&, FakeHttpServer::Response& res) {
    res.setContent(R"({"tls":true})", "application/json");
  });
  const std::string url = server.url("/events");

  {
    testing::TempDir other;
    ScopedEnv roots("SSL_CERT_FILE", testing::makeTestCert(other.path()).cert.string());
    auto untrusted = NewApiClient(readApiSettings(config())).send("POST", url, "{}");
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos)
        << untrusted.error().message;
  }
  {
    ScopedEnv roots("SSL_CERT_FILE", cert.cert.string());
    auto answer = NewApiClient(readApiSettings(config())).send("POST", url, "{}");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body.view(), R"({"tls":true})");
  }
}

}  // namespace
}  // namespace kestrune
