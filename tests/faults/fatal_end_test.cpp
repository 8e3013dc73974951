// A fatal or panic end at start-up still delivers the error report it captured.
#include <gtest/gtest.h>

#include "run_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace kestrune::faults {
namespace {

TEST(FatalEnd, TheCapturedReportArrivesBeforeTheProcessEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    int status;
  };
  const std::vector<Case> cases = {
      {"configuration file missing", {"--config", "/nonexistent/k.yaml", "run"}, "", 2},
      {"configuration file that does not parse", {"run"}, "sleep: [unclosed\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpServer sentry;
    testing::TempDir dir;
    dir.write("kestrune.yaml", "api:\n  key: k\n" + c.config);
    testing::Process child(
        KESTRUNE_BIN, c.args,
        {.cwd = dir.path(),
         .env = {
             {"HOME", dir.path().string()},
             {"SENTRY_DSN", "http://pubkey@127.0.0.1:" + std::to_string(sentry.port()) + "/7"}}});
    EXPECT_EQ(child.wait(20s), c.status) << child.out() << child.err();
    // Delivered before the end, not merely sent: the server has it without waiting further.
    EXPECT_GE(sentry.requests().size(), 1u) << child.out() << child.err();
  }
}

}  // namespace
}  // namespace kestrune::faults
