// The built binary against the simulated console whose clock runs behind this host's, steps an
// hour and back, and records some events late: every event the console holds for the time run is
// forwarded, once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <iostream>
#include <regex>
#include <set>

#include "faults/run_fixture.hpp"

namespace kestrune::faults {
namespace {

// The ids of the events the console holds from start to end (Unix seconds), asked for directly.
std::vector<std::string> consoleIds(int port, std::int64_t start, std::int64_t end) {
  httplib::Client api("127.0.0.1", port);
  auto login = api.Post("/apiv1/customer/login", R"({"api_key":"fault-key"})", "application/json");
  if (!login || login->status != 200) return {};
  std::smatch token;
  if (!std::regex_search(login->body, token, std::regex(R"re("access_token":"([^"]+)")re"))) {
    return {};
  }
  const std::string body =
      R"({"start_timestamp":")" + std::to_string(start) + R"(","end_timestamp":")" +
      std::to_string(end) +
      R"(","minimum_severity":1,"exclude_sources":null,"include_sources":null})";
  auto events = api.Post("/apiv1/customer/events",
                         httplib::Headers{{"Authorization", "Bearer " + token[1].str()}}, body,
                         "application/json");
  if (!events || events->status != 200) return {};
  std::vector<std::string> ids;
  const std::regex id(R"re(\{"id":"([^"]+)")re");
  for (std::sregex_iterator it(events->body.begin(), events->body.end(), id), e; it != e; ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

bool setConsoleClock(int port, int offset) {
  httplib::Client control("127.0.0.1", port);
  auto res = control.Post("/_sim/clock?offset=" + std::to_string(offset));
  return res && res->status == 200;
}

TEST(ClockFaults, AConsoleClockBehindSteppedAndLateRecordsLoseNothing) {
  // This host runs 2 s ahead of the console; every fifth event is recorded 3 s late.
  RunFixture run({"--rate", "20", "--clock-offset", "-2", "--late", "3", "--history", "120"});
  run.configure("sleep: 1\nsubminutes: 1\napi:\n  late_events: 5\n");
  auto child = run.start();
  ASSERT_TRUE(cycles(*child, 4, 60s)) << child->out();
  ASSERT_TRUE(setConsoleClock(run.sim().port(), -3600));  // this host steps an hour ahead
  ASSERT_TRUE(cycles(*child, 8, 60s)) << child->out();
  ASSERT_TRUE(setConsoleClock(run.sim().port(), -2));  // and back
  ASSERT_TRUE(cycles(*child, 12, 60s)) << child->out();
  const auto last = std::chrono::system_clock::now();
  ASSERT_TRUE(cycles(*child, 14, 60s)) << child->out();
  EXPECT_EQ(signalAndReap(*child, SIGTERM, 20s), 128 + SIGTERM);

  const std::vector<Forwarded> forwarded = forwardedEvents(child->err());
  ASSERT_FALSE(forwarded.empty()) << child->out();
  std::int64_t first_ms = forwarded.front().millis;
  for (const auto& f : forwarded) first_ms = std::min(first_ms, f.millis);
  // Up to what the console had surely recorded two cycles before the stop.
  const std::int64_t until =
      std::chrono::duration_cast<std::chrono::seconds>(last.time_since_epoch()).count() - 2 - 3;
  const auto held = consoleIds(run.sim().port(), first_ms / 1000 + 1, until);
  ASSERT_GT(held.size(), 100u);

  std::map<std::string, std::size_t> copies;
  for (const auto& f : forwarded) ++copies[f.id];
  std::size_t missing = 0, duplicates = 0;
  for (const auto& id : held) missing += !copies.contains(id);
  for (const auto& [id, n] : copies) duplicates += n - 1;
  EXPECT_EQ(missing, 0u) << "of " << held.size();
  EXPECT_EQ(duplicates, 0u);
  std::cout << "[measure] console 2 s behind, stepped 1 h and back, 3 s late records: "
            << held.size() << " events held, " << missing << " missing, " << duplicates
            << " duplicates\n";
  EXPECT_EQ(count(child->out(), "This host's clock is ahead of the console's"), 1u)
      << "the hour told once, while it lasted";
}

}  // namespace
}  // namespace kestrune::faults
