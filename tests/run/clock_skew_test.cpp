// The loop against a console whose clock differs from this host's, steps, and records some events
// late: every event the console holds is forwarded, and the duplicates are counted.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <regex>

#include "api/auth.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "run/poller.hpp"
#include "setup/api_settings_setup.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_api.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace kestrune {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStart = 1622541600;  // 2021-06-01T10:00:00Z, this host's clock at start

// This host's clock, read by the loop and by the console on the server's thread.
class HostClock final : public Clock {
 public:
  TimeValue now() override {
    const std::int64_t ns = ns_.load();
    return TimeValue{ns / kSecond, static_cast<std::int32_t>(ns % kSecond), ZoneKind::Utc, 0};
  }
  std::chrono::nanoseconds monotonic() override { return std::chrono::nanoseconds(slept_); }
  void sleep(std::chrono::nanoseconds d) override {
    ns_ += d.count();
    slept_ += d.count();
  }
  std::int64_t ns() const { return ns_.load(); }
  // The clock set forward or back, as an operator or a time daemon does.
  void step(std::int64_t ns) { ns_ += ns; }

 private:
  std::atomic<std::int64_t> ns_{kStart * kSecond + 300'000'000};  // 10:00:00.3
  std::atomic<std::int64_t> slept_{0};
};

std::string rfc3339Millis(std::int64_t ns) {
  const std::time_t secs = ns / kSecond;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(text) + "." + std::to_string(1000 + ns % kSecond / 1'000'000).substr(1) + "Z";
}

std::string httpDate(std::int64_t ns) {
  const std::time_t secs = ns / kSecond;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Seven events a second on the console's clock, from 09:58:00; every fifth is recorded `late`
// after its time. An answer holds the events of the window the console has recorded, up to its
// own now, in time order, cut at a whole second after `cut` events; its Date is the console's now.
class Console {
 public:
  Console(testing::ScriptedApi& api, HostClock& host) : host_(host) {
    api.fake().handle("/apiv1/customer/events", [this](const auto& req, auto& res) {
      const std::regex window(R"re("start_timestamp":"(-?\d+)","end_timestamp":"(-?\d+)")re");
      std::smatch m;
      if (!std::regex_search(req.body, m, window)) {
        res.status = 400;
        return;
      }
      res.setHeader("Date", httpDate(now()));
      res.setContent(answer(std::stoll(m[1]) * kSecond, std::stoll(m[2]) * kSecond),
                     "application/json");
    });
  }

  std::atomic<std::int64_t> ahead{0};  // this host's clock minus the console's
  std::int64_t late = 0;
  std::size_t cut = 10000;

  std::int64_t now() const { return host_.ns() - ahead.load(); }
  static std::int64_t timeOf(std::int64_t k) { return kOrigin + k * kSecond / 7; }
  std::int64_t recordedAt(std::int64_t k) const { return timeOf(k) + (k % 5 == 0 ? late : 0); }

 private:
  static constexpr std::int64_t kOrigin = (kStart - 120) * kSecond;

  std::string answer(std::int64_t start, std::int64_t end) const {
    const std::int64_t now = this->now();
    std::vector<std::int64_t> chosen;
    for (std::int64_t k = std::max<std::int64_t>(0, (start - kOrigin) * 7 / kSecond - 1);
         timeOf(k) < std::min(end, now); ++k) {
      if (timeOf(k) < start || recordedAt(k) > now) continue;
      if (chosen.size() >= cut && timeOf(k) / kSecond != timeOf(chosen.back()) / kSecond) break;
      chosen.push_back(k);
    }
    std::string body = R"({"status":"success","data":{"events":[)";
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (i) body += ",";
      const std::string k = std::to_string(chosen[i]);
      body += R"({"id":"id-)" + k + R"(","summary":"ev-)" + k +
              R"(","severity":5,"source":"ap","identifier":"ROGUE_AP","timestamp":")" +
              rfc3339Millis(timeOf(chosen[i])) + "\"}";
    }
    return body + "]}}";
  }

  HostClock& host_;
};

struct Tally {
  std::size_t missing = 0;
  std::size_t duplicates = 0;
  std::size_t expected = 0;
};

class ClockSkewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config().reset();
    config().setDefault("api.url", Value::ofText(api.root()));
    config().setDefault("statefile", Value::ofText((dir.path() / "kestrune.state").string()));
    config().setDefault("sleep", Value::ofInteger(15));
    config().setDefault("minimum_severity", Value::ofInteger(1));
    config().setDefault("api.late_events", Value::ofInteger(30));
    JWT = {};
    api.byDefault("login",
                  {200, "application/json",
                   R"({"status":"success","data":{"access_token":"a","refresh_token":"r"}})"});
    EventLog().setTextFormat(TextSettings::eventLog());
  }
  void TearDown() override {
    config().reset();
    EventLog().setTextFormat(TextSettings::defaults());
  }

  // Every event from the first window's start up to what the console has surely recorded by the
  // last request, against what the event log holds.
  Tally tally(std::int64_t from_ns, std::size_t from_line) {
    std::map<std::int64_t, std::size_t> seen;
    const std::regex summary(R"(msg=ev-(\d+))");
    const auto lines = events.lines();
    for (std::size_t i = from_line; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      std::smatch m;
      if (std::regex_search(line, m, summary)) ++seen[std::stoll(m[1])];
    }
    Tally t;
    // The last request went out one wait (15 s) ago; its window ended at the earlier clock.
    const std::int64_t upto =
        std::min(clock.ns(), console.now()) - 15 * kSecond - 2 * kSecond - console.late;
    for (std::int64_t k = 0; Console::timeOf(k) < upto; ++k) {
      if (Console::timeOf(k) < from_ns) continue;
      ++t.expected;
      if (!seen.contains(k)) ++t.missing;
    }
    for (const auto& [k, n] : seen) t.duplicates += n - 1;
    return t;
  }

  testing::TempDir dir;
  testing::ScriptedApi api;
  testing::LogCapture app{AppLogger()};
  testing::LogCapture events{EventLog()};
  HostClock clock;
  Console console{api, clock};
};

TEST_F(ClockSkewTest, EveryEventIsForwardedOnceWhateverTheHostClockDoes) {
  struct Case {
    const char* name;
    std::int64_t ahead_s;     // from the start
    std::int64_t step_s = 0;  // this host's clock stepped so after the tenth cycle
    std::int64_t late_s = 0;  // every fifth event recorded this late
    int cycles = 40;
    bool restart = false;  // a new process takes over from the state file after the tenth cycle
  };
  const Case cases[] = {
      {"1 s ahead", 1},
      {"2 s ahead", 2},
      {"30 s ahead", 30},
      {"3 s behind", -3},
      {"a step of +1 h", 0, 3600},
      // Behind, the window ends an hour early: the events come once the hour has passed.
      {"a step of -1 h", 0, -3600, 0, 260},
      {"recorded 20 s late", 0, 0, 20},
      {"recorded 25 s late, 2 s ahead", 2, 0, 25},
      {"a restart, 2 s ahead", 2, 0, 0, 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "kestrune.state");
    clock.step(c.ahead_s * kSecond - console.ahead);
    console.ahead = c.ahead_s * kSecond;
    console.late = c.late_s * kSecond;
    const std::size_t lines_before = events.lines().size();
    auto poller = std::make_unique<Poller>(clock, readApiSettings(config()));
    poller->start();
    const std::int64_t from = (poller->state().LastTimestamp.unix_seconds) * kSecond;
    for (int i = 0; i < c.cycles; ++i) {
      if (i == 10) {
        clock.step(c.step_s * kSecond);
        console.ahead += c.step_s * kSecond;
        if (c.restart) {
          poller = std::make_unique<Poller>(clock, readApiSettings(config()));
          poller->start();
        }
      }
      poller->cycle();
    }
    const Tally t = tally(from, lines_before);
    EXPECT_GT(t.expected, 100u);
    EXPECT_EQ(t.missing, 0u) << "of " << t.expected;
    // A restart does not reach back before the saved position; with this host ahead, that stays
    // at the console's clock, so the second the last answer ended in is asked for again whole.
    EXPECT_LE(t.duplicates, c.restart ? 7u : 0u);
    std::cout << "[measure] " << c.name << ": " << t.expected << " events, " << t.missing
              << " missing, " << t.duplicates << " duplicates\n";
  }
}

}  // namespace
}  // namespace kestrune
