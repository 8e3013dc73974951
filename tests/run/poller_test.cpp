// The polling loop against a scripted API, on a clock that only moves when the loop sleeps.
#include "run/poller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "api/auth.hpp"
#include "config/store.hpp"
#include "log/logger.hpp"
#include "run/position.hpp"
#include "setup/api_settings_setup.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/recording_reporter.hpp"
#include "support/scripted_api.hpp"
#include "support/temp_dir.hpp"
#include "util/rfc3339.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

using testing::Canned;
using testing::LogCapture;

// The parse result is dereferenced without a check, so pass only text that parses; the
// deliberately bad timestamps in these tests go into answers, not through here.
TimeValue at(std::string_view rfc3339) { return *parseRfc3339(rfc3339); }

// Besides failure messages, this writes the timestamps of the events in the Position test, so its
// text has to be readable as an event timestamp again.
std::string shown(const TimeValue& t) {
  std::string text;
  appendRfc3339(text, t);
  return text;
}

// Each event with an id of its own, as the console gives them.
std::string eventsAnswer(const std::vector<std::string>& timestamps) {
  // The counter is static and runs on across calls and across tests in one process. The poller
  // drops an event whose id it remembers, so a counter starting again at zero would make new
  // events look like repeats. Expectations must therefore not name a number from here; a test that
  // needs a known or repeated id builds its own body.
  static int next_id = 0;
  std::string body = R"({"status":"success","data":{"events":[)";
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    // The comma goes before each event but the first, so an empty list of timestamps still gives a
    // valid answer with an empty array.
    if (i) body += ",";
    body += R"({"id":"e)" + std::to_string(next_id++) + R"(","summary":"Rogue AP","severity":5,)" +
            R"("source":"ap","identifier":"ROGUE_AP","timestamp":")" + timestamps[i] + "\"}";
  }
  return body + "]}}";
}

// The tests that check the tokens after a sign-in expect exactly this pair, a1 and r1.
const Canned kTokens{200, "application/json",
                     R"({"status":"success","data":{"access_token":"a1","refresh_token":"r1"}})"};

// Counts lines, not occurrences: a line that holds the needle twice counts once.
std::size_t countLines(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(needle) != std::string::npos;
  }));
}

// The captures keep the lines of the whole test, so a loop notes the size beforehand and looks
// only at what came after. The clamp makes an offset past the end give an empty list instead of an
// iterator out of range.
std::vector<std::string> since(const std::vector<std::string>& lines, std::size_t from) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

// The members exist before SetUp runs, which is why it can use the API's address and the folder's
// path. Settings are read when readApiSettings is called, so a test changes its defaults before it
// builds the poller.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is shared by the whole process; without the reset, a default set by an
    // earlier test would still apply here.
    config().reset();
    config().setDefault("api.url", Value::ofText(api.root()));
    config().setDefault("statefile", Value::ofText((dir.path() / "kestrune.state").string()));
    // A bare integer counts seconds. Each finished cycle therefore moves the fake clock by 30
    // seconds, and the expected window ends rest on that: 10:00:30, 10:01:00, 10:01:30.
    config().setDefault("sleep", Value::ofInteger(30));
    config().setDefault("minimum_severity", Value::ofInteger(1));
    config().setDefault("subminutes",
                        Value::ofInteger(1));  // the scripted events lie in the window
    // The tokens are global as well; left over from an earlier test, they could change how the
    // next one signs in.
    JWT = {};
    // A default answers when nothing is queued for the endpoint. Queued answers are used up first,
    // so three queued refusals are followed by a sign-in that succeeds.
    api.byDefault("login", kTokens);
    EventLog().setTextFormat(TextSettings::eventLog());
  }
  // Runs before the members are destroyed, so the settings stop naming the folder and the API
  // while both still exist. The event log outlives the test, so its format has to be put back too.
  void TearDown() override {
    config().reset();
    EventLog().setTextFormat(TextSettings::defaults());
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the API, the
  // captures and the clock.
  testing::TempDir dir;
  testing::ScriptedApi api;
  LogCapture app{AppLogger()};
  LogCapture events{EventLog()};
  testing::FakeClock clock{at("2021-06-01T10:00:30Z")};
};

// Each case starts from a saved position of 10:00:58, at 10:01:10 by this host's clock: the
// request asks for 10:00:58 (a run never reaches back before where it began) to 10:01:10.
TEST_F(PollerTest, WhereEachTimestampPutsThePosition) {
  struct Case {
    std::vector<std::string> timestamps;
    // The position expected after the cycle. For a readable event inside the window it is the
    // newest event's time plus one second: 10:01:05.5 gives 10:01:06.5.
    std::string want;
    std::string date = {};  // the answer's Date header, the console's clock
  };
  // The leap second row in numbers: 10:00:60 is read as 10:00:59.999999999, and one second more
  // gives 10:01:00.999999999. In the rows dated 2027 the earlier of window end and console clock
  // wins: with the window ending at 10:01:10, a Date of 10:01:09 gives 10:01:09, and one of
  // 10:01:20 gives 10:01:10.
  const Case cases[] = {
      {{"2021-06-01T10:01:05Z"}, "2021-06-01T10:01:06Z"},
      {{"2021-06-01T10:01:00Z", "2021-06-01T10:01:05Z"}, "2021-06-01T10:01:06Z"},
      {{"2021-06-01T10:01:05.5Z"}, "2021-06-01T10:01:06.5Z"},
      {{"2021-06-01T12:01:05+02:00"}, "2021-06-01T12:01:06+02:00"},
      {{"2021-06-01T04:31:05-05:30"}, "2021-06-01T04:31:06-05:30"},
      // Forms RFC 3339 allows beyond the upper-case one, and a space for the "T".
      {{"2021-06-01t10:01:05z"}, "2021-06-01T10:01:06Z"},
      {{"2021-06-01 10:01:05Z"}, "2021-06-01T10:01:06Z"},
      // A leap second is the last instant of the second before it: the next second is asked for.
      {{"2021-06-01T10:00:60Z"}, "2021-06-01T10:01:00.999999999Z"},
      // The position never moves back: not for a later event listed first, not for an event
      // from before the window (year 1 included).
      {{"2021-06-01T10:01:05Z", "2021-06-01T10:01:02Z"}, "2021-06-01T10:01:06Z"},
      {{"2021-06-01T10:00:55Z"}, "2021-06-01T10:00:58Z"},
      {{"0001-01-01T00:00:00Z"}, "2021-06-01T10:00:58Z"},
      {{"2021-06-01T10:01:05Z", "0001-01-01T00:00:00Z"}, "2021-06-01T10:01:06Z"},
      // Unreadable: a readable event before it decides (the answer may be cut after its second);
      // alone, it moves the position to the console's clock, or stays without one within 30 s.
      {{"2021-06-01T10:01:05Z", "garbage"},
       "2021-06-01T10:01:06Z",
       "Tue, 01 Jun 2021 10:01:08 GMT"},
      {{"garbage"}, "2021-06-01T10:01:08Z", "Tue, 01 Jun 2021 10:01:08 GMT"},
      {{"garbage"}, "2021-06-01T10:00:58Z"},
      // Dated past the window: to the window's end, never past the console's clock.
      {{"2027-12-31T00:00:00Z"}, "2021-06-01T10:01:09Z", "Tue, 01 Jun 2021 10:01:09 GMT"},
      {{"2027-12-31T00:00:00Z"}, "2021-06-01T10:01:10Z", "Tue, 01 Jun 2021 10:01:20 GMT"},
      {{"2027-12-31T00:00:00Z"}, "2021-06-01T10:00:58Z"},
  };
  // An overlap of five seconds would put the first request's start at 10:00:53. The check on the
  // request body below shows that it stays at the saved 10:00:58.
  config().setDefault("api.late_events", Value::ofInteger(5));
  // A running total, because the event capture is not emptied between the cases.
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamps.front() + " -> " + c.want);
    // Hides the fixture's clock on purpose: the cycle's sleep moves the clock, and each case needs
    // its window to end at 10:01:10 again.
    testing::FakeClock clock{at("2021-06-01T10:01:10Z")};
    StateStruct saved;
    saved.LastTimestamp = at("2021-06-01T10:00:58Z");
    // Overwrites what the previous case's cycle saved, and must come before the poller starts,
    // which takes its position from this file.
    ASSERT_TRUE(SaveState(saved, dir.path() / "kestrune.state"));
    Canned answer{200, "application/json", eventsAnswer(c.timestamps)};
    if (!c.date.empty()) answer.headers.emplace_back("Date", c.date);
    api.queue("events", answer);
    Poller poller(clock, readApiSettings(config()));
    poller.start();
    poller.cycle();
    EXPECT_EQ(poller.state().LastTimestamp, at(c.want)) << shown(poller.state().LastTimestamp);
    EXPECT_EQ(ReadState().state, poller.state()) << "saved at the end of the cycle";
    // Events with an unreadable timestamp count too: in the plain format they are forwarded like
    // the others, and only the position treats them differently.
    forwarded += c.timestamps.size();
    EXPECT_EQ(countLines(events.lines(), "msg=\"Rogue AP\""), forwarded) << "every event, once";
  }
  const auto sent = api.requests("events");
  ASSERT_FALSE(sent.empty());
  // 1622541658 is 10:00:58 and 1622541670 is 10:01:10. Looking at the first request is enough, as
  // each case starts from the same position and clock.
  EXPECT_NE(sent[0].body.find(R"("start_timestamp":"1622541658","end_timestamp":"1622541670")"),
            std::string::npos)
      << sent[0].body;
  const auto lines = app.lines();
  // The three are the event of 10:00:55 and the two of year 1, one alone and one listed after a
  // readable event.
  EXPECT_EQ(countLines(lines,
                       "level=warning msg=\"Event timestamp lies before the start of the "
                       "requested window; forwarded, the position stays\""),
            3u)
      << app.text();
  EXPECT_EQ(countLines(lines, R"(timestamp="0001-01-01T00:00:00Z")"), 2u);
  EXPECT_EQ(countLines(lines, R"(level=error msg="parsing time \"garbage\")"), 3u);
  EXPECT_EQ(countLines(lines, "at or past the end of the requested window"), 3u);
}

// The old event's id has to stay known although its timestamp lies far behind any overlap and the
// position moves on with each cycle. Forgetting ids by age alone would forward it again.
TEST_F(PollerTest, AnEventFromBeforeTheWindowIsForwardedOnceHoweverOftenItComesBack) {
  config().setDefault("api.late_events", Value::ofInteger(5));
  Poller poller(clock, readApiSettings(config()));
  poller.start();
  for (int i = 0; i < 8; ++i) {
    // Five seconds before the clock lies inside the window of each cycle, so the position advances
    // every time. The eighth cycle runs at 10:04:00, its event is dated 10:03:55, and the position
    // ends at 10:03:56.
    TimeValue recent = clock.now();
    recent.unix_seconds -= 5;
    std::string stamp;
    appendRfc3339(stamp, recent);
    const std::string event =
        R"(,"severity":5,"source":"ap","identifier":"ROGUE_AP","timestamp":")";
    api.queue("events",
              {200, "application/json",
               R"({"status":"success","data":{"events":[{"id":"ancient","summary":"Ancient")" +
                   event + R"(0001-01-01T00:00:00Z"},{"id":"new)" + std::to_string(i) +
                   R"(","summary":"Rogue AP")" + event + stamp + R"("}]}})"});
    poller.cycle();
  }
  // The text format quotes a message only where it must, so the single word stands bare here while
  // the one with a space is quoted.
  EXPECT_EQ(countLines(events.lines(), "msg=Ancient"), 1u) << events.text();
  EXPECT_EQ(countLines(events.lines(), "msg=\"Rogue AP\""), 8u);
  EXPECT_EQ(poller.state().LastTimestamp, at("2021-06-01T10:03:56Z"));
  // The repeats are dropped without a new warning, so an event that keeps coming back does not
  // fill the application log.
  EXPECT_EQ(countLines(app.lines(), "lies before the start of the requested window"), 1u);
}

// A catch-up answer of many events: the overlap the next request asks for again is still known,
// event by event, though the ids far behind the position were let go while the answer was read.
TEST_F(PollerTest, ALongAnswerStillKnowsEveryIdOfTheOverlap) {
  // An hour of look-back puts the window's start at 09:00:30, ahead of the first event at
  // 09:10:30.
  config().setDefault("subminutes", Value::ofInteger(60));
  config().setDefault("api.late_events", Value::ofInteger(10));
  const std::string tail =
      R"(","summary":"Rogue AP","severity":5,"source":"ap","identifier":"ROGUE_AP","timestamp":")";
  // Five events a second over the 50 minutes before the clock.
  const auto answer = [&](int from, int to) {
    std::string body = R"({"status":"success","data":{"events":[)";
    for (int i = from; i < to; ++i) {
      TimeValue when = clock.now();
      // Integer division gives five events the same second, and the nanoseconds set them 0.2
      // seconds apart. In the first answer event 0 lies 3000 seconds before the clock, and event
      // 14999 lies at 10:00:29.8.
      when.unix_seconds += i / 5 - 3000;
      when.nanos = (i % 5) * 200'000'000;
      std::string stamp;
      appendRfc3339(stamp, when);
      // Compared with the first index and not with zero, since the second answer begins at 14950.
      if (i > from) body += ",";
      body += R"({"id":"c)" + std::to_string(i) + tail + stamp + "\"}";
    }
    return body + "]}}";
  };
  constexpr int kEvents = 15000;
  Poller poller(clock, readApiSettings(config()));
  poller.start();
  api.queue("events", {200, "application/json", answer(0, kEvents)});
  poller.cycle();
  // The console hands the last ten seconds out again (inside the overlap), with ten new events.
  api.queue("events", {200, "application/json", answer(kEvents - 50, kEvents + 10)});
  poller.cycle();
  // The second answer holds 60 events, of which 50 have ids already forwarded; only the ten new
  // ones may add lines.
  EXPECT_EQ(countLines(events.lines(), "msg=\"Rogue AP\""), static_cast<std::size_t>(kEvents + 10));
  // The edges of both groups: the first and last repeated id, then the first and last new one.
  for (const int i : {kEvents - 50, kEvents - 1, kEvents, kEvents + 9}) {
    EXPECT_EQ(countLines(events.lines(), "/events/view/c" + std::to_string(i) + "\" "), 1u) << i;
  }
}

// What a long answer costs in remembered ids: those of the last overlaps, not one per event.
TEST(Position, ALongAnswerLetsGoOfTheIdsFarBehindWhileItIsRead) {
  Position position(std::chrono::seconds(10));
  position.restore(at("2021-06-01T09:00:00Z"));
  // A reference into the position itself, so the bounds set here are the ones advancePast works
  // with. They have to be filled in before the first event.
  ListedWindow& window = position.begin();
  window.start = at("2021-06-01T09:00:00Z");
  window.end = at("2021-06-01T10:00:30Z");
  std::size_t most = 0;
  constexpr int kEvents = 15000;  // five a second
  for (int i = 0; i < kEvents; ++i) {
    TimeValue when = window.start;
    when.unix_seconds += i / 5;
    Event event;
    event.Id = "c" + std::to_string(i);
    event.Timestamp = shown(when);
    position.advancePast(event);
    // The peak is taken after each event, because the count at the end would not show whether the
    // ids piled up while the answer was read.
    most = std::max(most, position.remembered());
  }
  EXPECT_LT(most, static_cast<std::size_t>(kEvents) / 3);
  position.answered(window.end);
  // At five events a second, 22 seconds make 110 ids: two overlaps of ten seconds and two seconds
  // more.
  EXPECT_EQ(position.remembered(), 22u * 5) << "the last two overlaps' ids";
}

TEST_F(PollerTest, FreshStartLooksBackAndRecordsTheCycle) {
  config().setDefault("subminutes", Value::ofInteger(15));
  dir.write("kestrune.state", "");  // as the start-up check leaves a fresh installation
  api.queue("events", {200, "application/json", eventsAnswer({})});
  Poller poller(clock, readApiSettings(config()));
  poller.start();
  // Checked between start and cycle: start alone sets the position, 15 minutes before 10:00:30,
  // and an empty state file does not stop it.
  EXPECT_EQ(poller.state().LastTimestamp, at("2021-06-01T09:45:30Z"));
  poller.cycle();
  const auto lines = app.lines();
  // An assertion that ends the test, since the lines below are read by index.
  ASSERT_EQ(lines.size(), 5u) << app.text();
  EXPECT_NE(lines[0].find(R"(level=info msg="Starting Quillon kestrune v1.2.0 . . .")"),
            std::string::npos);
  EXPECT_NE(lines[1].find(R"(level=error msg=EOF)"), std::string::npos) << "the empty state file";
  EXPECT_NE(lines[2].find(R"(msg="Requesting events from Quillon Console . . ." )"
                          R"(StartDate="2021-06-01 09:45:30 +0000 UTC")"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find(R"(msg="0 events received and forwarded to logger")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"(msg="Sleeping 30 seconds . . .")"), std::string::npos);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(30)});
  const auto sent = api.requests("events");
  ASSERT_EQ(sent.size(), 1u);
  // 1622540730 is 09:45:30, the very position the run began with.
  EXPECT_NE(sent[0].body.find(R"("start_timestamp":"1622540730")"), std::string::npos)
      << "no overlap before where the run began: " << sent[0].body;
}

TEST_F(PollerTest, SignInRetriesEveryThirtySecondsUntilItSucceeds) {
  const Canned refused{403, "application/json",
                       R"({"status":"error","message":"invalid api key","code":"E401"})"};
  for (int i = 0; i < 3; ++i) api.queue("login", refused);
  Poller poller(clock, readApiSettings(config()));
  poller.start();
  EXPECT_EQ(countLines(app.lines(), "Waiting 30 seconds to try logging in again . . ."), 3u);
  EXPECT_EQ(countLines(events.lines(), R"(level=error msg="invalid api key")"), 3u);
  EXPECT_EQ(clock.sleeps().size(), 3u);
  EXPECT_EQ(api.requests("login").size(), 4u);
  EXPECT_EQ(poller.state().Tokens, (Tokens{"a1", "r1"}));
}

TEST_F(PollerTest, StoredRefreshTokenIsTriedFirstAndStalePositionsAreRefreshed) {
  // The clock stands at 10:00:30 the next day, so the stored position is 25 hours and one second
  // old.
  StateStruct stored;
  stored.LastTimestamp = at("2021-05-31T09:00:29Z");  // 25 hours back
  stored.Tokens = {"old-access", "r0"};
  ASSERT_TRUE(SaveState(stored, dir.path() / "kestrune.state"));
  // The answer brings no new refresh token, so the stored r0 has to be kept beside the new access
  // token a2.
  api.queue("refresh", {200, "application/json", R"({"data":{"access_token":"a2"}})"});
  Poller poller(clock, readApiSettings(config()));
  poller.start();
  EXPECT_TRUE(api.requests("login").empty());
  EXPECT_EQ(poller.state().Tokens, (Tokens{"a2", "r0"}));
  EXPECT_EQ(poller.state().LastTimestamp, at("2021-06-01T09:59:30Z")) << "now less the look-back";
  EXPECT_EQ(countLines(app.lines(), R"(msg="Stale timestamp in state file, refreshing" )"
                                    R"(StartDate="2021-05-31 09:00:29 +0000 UTC")"),
            1u)
      << app.text();
}

TEST_F(PollerTest, FailedEventListKeepsThePositionAndStillSaves) {
  api.queue("events", {200, "application/json", eventsAnswer({"2021-06-01T10:00:10Z"})});
  api.queue("events", {503, "application/json",
                       R"({"status":"error","message":"maintenance","code":"E503"})"});
  Poller poller(clock, readApiSettings(config()));
  poller.start();
  poller.cycle();
  const TimeValue reached = poller.state().LastTimestamp;
  // With the file of the first cycle gone, the read below can find the position only if the failed
  // cycle wrote the file anew.
  std::filesystem::remove(dir.path() / "kestrune.state");
  poller.cycle();
  EXPECT_EQ(poller.state().LastTimestamp, reached);
  EXPECT_EQ(ReadState().state.LastTimestamp, reached);
  EXPECT_EQ(countLines(app.lines(), R"(level=error msg=maintenance)"), 1u);
  EXPECT_EQ(countLines(events.lines(), R"(level=error msg=maintenance)"), 1u);
  EXPECT_EQ(countLines(app.lines(), R"(msg="0 events received and forwarded to logger")"), 1u);
}

TEST_F(PollerTest, AnAnswerBrokenLateOrTooLargeForwardsNothingAndKeepsThePosition) {
  const std::vector<std::string> times(1001, "2021-06-01T10:00:10Z");
  std::string broken = eventsAnswer(times);
  broken.resize(broken.size() - 3);  // cut inside the 1001st event's closing
  // The three characters cut off above close the list and both objects. What follows opens another
  // element that is not valid JSON, so the error shows only after 1001 well-formed events.
  broken += ",}]}}";
  const std::string whole = eventsAnswer(times);
  struct Case {
    const char* name;
    std::string body;
    std::int64_t limit;  // api.max_answer_bytes; 0 leaves the default
    std::string error;
  };
  const Case cases[] = {
      {"broken after the 1000th event", broken, 0, "invalid JSON: "},
      {"larger than the limit", whole, static_cast<std::int64_t>(whole.size()) - 1,
       "larger than api.max_answer_bytes"},
  };
  for (const auto& c : cases) {
    // The limit stays set for what follows, so the row that runs with the default has to come
    // first.
    if (c.limit > 0) config().setDefault("api.max_answer_bytes", Value::ofInteger(c.limit));
    api.queue("events", {200, "application/json", c.body});
    Poller poller(clock, readApiSettings(config()));
    poller.start();
    const TimeValue start = poller.state().LastTimestamp;
    const std::size_t event_lines = events.lines().size();
    const std::size_t app_lines = app.lines().size();
    poller.cycle();
    const auto forwarded = since(events.lines(), event_lines);
    EXPECT_EQ(poller.state().LastTimestamp, start) << c.name;
    EXPECT_EQ(ReadState().state.LastTimestamp, start) << c.name;
    // Events that parsed well before the error must not appear either: nothing may be forwarded
    // until the whole answer has been accepted.
    EXPECT_EQ(countLines(forwarded, "level=info"), 0u) << c.name << events.text();
    EXPECT_EQ(countLines(forwarded, c.error), 1u) << c.name << events.text();
    EXPECT_EQ(countLines(since(app.lines(), app_lines),
                         R"(msg="0 events received and forwarded to logger")"),
              1u)
        << c.name;
  }
  // The same answer whole and within the limit is forwarded, every event of it.
  config().setDefault("api.max_answer_bytes", Value::ofInteger(whole.size()));
  // The limit now equals the body's size, so an answer of exactly that many bytes is still
  // accepted.
  api.queue("events", {200, "application/json", whole});
  Poller poller(clock, readApiSettings(config()));
  poller.start();
  const std::size_t event_lines = events.lines().size();
  poller.cycle();
  // All 1001 events carry the same timestamp; their ids tell them apart, so none is taken for a
  // repeat.
  EXPECT_EQ(countLines(since(events.lines(), event_lines), "level=info msg=\"Rogue AP\""), 1001u);
  EXPECT_EQ(poller.state().LastTimestamp, at("2021-06-01T10:00:11Z"));
}

TEST_F(PollerTest, CefModeWritesOneLinePerEventAndSleepKeepsItsUnit) {
  config().setDefault("syslog.format", Value::ofText("cef"));
  config().setDefault("sleep", Value::ofText("90s"));
  api.queue("events",
            {200, "application/json", eventsAnswer({"2021-06-01T10:00:00Z", "not a time"})});
  Poller poller(clock, readApiSettings(config()));
  poller.start();
  poller.cycle();
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), 2u) << events.text();
  // A find from the back limited to position 0 tests the start of the line. The text stops before
  // the number of the id, which depends on the tests that ran earlier. The rt value is 10:00:00 in
  // milliseconds.
  EXPECT_EQ(lines[0].rfind(R"(level=info msg="CEF:0|Quillon|ap|1.0|ROGUE_AP|Rogue AP|5|)"
                           R"(smac= dmac= rt=1622541600000 externalId=e)",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1],
            R"(level=info msg="parsing time \"not a time\": expected 4 digits for year at byte 0")")
      << "the CEF error stands in for the line";
  // The setting is text with a unit here, and must come out as 90 seconds in the sleep as well as
  // in the message.
  EXPECT_EQ(clock.sleeps().back(), std::chrono::seconds(90));
  EXPECT_EQ(countLines(app.lines(), R"(msg="Sleeping 90 seconds . . .")"), 1u);
}

TEST_F(PollerTest, HtmlAnswersAreFailuresOnBothLogsAndSignInRetries) {
  const Canned notFound{404, "text/html", "<html><h1>Not Found</h1></html>"};
  for (int i = 0; i < 3; ++i) api.queue("login", notFound);
  Poller poller(clock, readApiSettings(config()));
  poller.start();
  // The log line quotes its message, so the quotes around the content type appear escaped.
  const std::string loginFailed = R"(level=error msg="unexpected login answer: POST )" +
                                  api.root() +
                                  R"(/login answered status 404 with content type \"text/html\"")";
  EXPECT_EQ(countLines(events.lines(), loginFailed), 3u) << events.text();
  EXPECT_EQ(countLines(app.lines(), "Waiting 30 seconds to try logging in again . . ."), 3u);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(30)));
  EXPECT_EQ(poller.state().Tokens, (Tokens{"a1", "r1"})) << "the fourth attempt signs in";

  const TimeValue position = poller.state().LastTimestamp;
  // A page that is not JSON has to count as a failed event list: told on both logs, with the
  // position left alone.
  api.queue("events", {500, "text/html", "<html>Internal Server Error</html>"});
  poller.cycle();
  const std::string eventsFailed = R"(level=error msg="unexpected events answer: POST )" +
                                   api.root() + "/events answered status 500";
  EXPECT_EQ(countLines(app.lines(), eventsFailed), 1u) << app.text();
  EXPECT_EQ(countLines(events.lines(), eventsFailed), 1u) << events.text();
  EXPECT_EQ(poller.state().LastTimestamp, position);
}

TEST_F(PollerTest, AnEventDatedPastTheWindowMovesThePositionOnlyToTheWindowEnd) {
  const std::string pastTheWindow = "at or past the end of the requested window";
  // Window 1 ends at 10:00:30, window 2 at 10:01:00 (the clock moves 30 s per sleep).
  api.queue("events", {200,
                       "application/json",
                       eventsAnswer({"2021-06-01T10:00:20Z", "2027-12-31T00:00:00Z"}),
                       {{"Date", "Tue, 01 Jun 2021 10:00:30 GMT"}}});
  // This host's clock runs 2 s ahead of the console's: its window end is the console's future.
  api.queue("events", {200,
                       "application/json",
                       eventsAnswer({"2021-06-01T10:01:00Z"}),
                       {{"Date", "Tue, 01 Jun 2021 10:00:58 GMT"}}});
  // No Date header this time; the event lies inside the window, which ends at 10:01:30, so the
  // console's clock is not needed.
  api.queue("events", {200, "application/json", eventsAnswer({"2021-06-01T10:01:10Z"})});
  Poller poller(clock, readApiSettings(config()));
  poller.start();

  poller.cycle();
  // The readable event alone would give 10:00:21. The one dated 2027 moves the position on to the
  // window's end, but not to its own date, which would shut out all events until then.
  EXPECT_EQ(poller.state().LastTimestamp, at("2021-06-01T10:00:30Z"));
  EXPECT_EQ(ReadState().state.LastTimestamp, at("2021-06-01T10:00:30Z")) << "saved so";
  EXPECT_EQ(countLines(app.lines(), "level=warning"), 1u) << app.text();
  EXPECT_EQ(countLines(app.lines(), pastTheWindow), 1u);
  EXPECT_EQ(countLines(app.lines(), R"(timestamp="2027-12-31T00:00:00Z")"), 1u);

  poller.cycle();  // an event exactly at the window's end is past it too
  EXPECT_EQ(poller.state().LastTimestamp, at("2021-06-01T10:00:58Z")) << "the console's clock";
  EXPECT_EQ(countLines(app.lines(), pastTheWindow), 2u);

  poller.cycle();  // later events keep flowing, with the one-second rule
  EXPECT_EQ(poller.state().LastTimestamp, at("2021-06-01T10:01:11Z"));
  EXPECT_EQ(countLines(app.lines(), pastTheWindow), 2u);

  const auto sent = api.requests("events");
  ASSERT_EQ(sent.size(), 3u);
  // 1622541629 is 10:00:29, one second before the position, and 1622541660 is 10:01:00. The third
  // request likewise starts at 10:00:57, one second before 10:00:58.
  EXPECT_NE(sent[1].body.find(R"("start_timestamp":"1622541629","end_timestamp":"1622541660")"),
            std::string::npos)
      << sent[1].body;
  EXPECT_NE(sent[2].body.find(R"("start_timestamp":"1622541657")"), std::string::npos)
      << sent[2].body;
  EXPECT_EQ(countLines(events.lines(), "msg=\"Rogue AP\""), 4u) << "every event forwarded";
}

TEST_F(PollerTest, FailedSaveIsToldOncePerFailureAndTriedAgainEveryCycle) {
  testing::RecordingReporter reports;
  api.byDefault("events", {200, "application/json", eventsAnswer({})});
  const auto folder = dir.write("folder", "");  // a plain file where the folder should be
  const auto path = folder / "kestrune.state";
  config().setDefault("statefile", Value::ofText(path.string()));
  const std::string not_a_folder = "open " + path.string() + ": not a directory";
  const std::string fifo = path.string() + " is a FIFO, not a regular file";
  // Clears whatever stands there, plain file or folder with contents, and leaves an empty folder.
  const auto make_folder = [&] {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
  };

  Poller poller(clock, readApiSettings(config()));
  poller.start();
  // The six cycles in order: told, silent as the same failure, saved, told again, told because the
  // error differs, silent. That makes three reports, though five saves fail.
  poller.cycle();
  poller.cycle();
  make_folder();
  poller.cycle();
  EXPECT_EQ(ReadState().state, poller.state()) << "saved once the folder is there";
  std::filesystem::remove_all(folder);
  dir.write("folder", "");
  poller.cycle();  // the same failure after a success is news again
  make_folder();
  // Needs the freshly emptied folder, as mkfifo fails on a path that exists. Opening a FIFO for
  // writing can block until someone reads it, so the save has to refuse it and not wait.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  poller.cycle();  // another failure
  poller.cycle();

  const auto lines = app.lines();
  EXPECT_EQ(countLines(lines, R"(level=error msg="Error saving statefile")"), 3u) << app.text();
  EXPECT_EQ(countLines(lines, R"(msg="Error saving statefile" error=")" + not_a_folder + "\""), 2u);
  EXPECT_EQ(countLines(lines, R"(msg="Error saving statefile" error=")" + fifo + "\""), 1u);
  // The reporter gets the bare error text in the order of the failures, once for each line in the
  // application log.
  EXPECT_EQ(reports.messages(), (std::vector<std::string>{not_a_folder, not_a_folder, fifo}));
}

}  // namespace
}  // namespace kestrune
