/*
 * Drives whole loggers and checks what comes out at their hooks and at their output, be it a
 * capture, a pipe, a pseudo-terminal or standard error. A record first passes the level gate, then
 * goes to the hooks that take its level, in the order they were attached, and is then written as
 * one line, at once or gathered until a flush. Cases that depend on time use a fake clock. Fatal
 * and panic records end the process, so they run in child processes.
 */
#include "log/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "support/berlin_tz.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

using testing::attachRecordingHook;
using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedEnv;

// 2021-08-20T08:15:30Z, 3.25 s after start.
FakeClock pinnedClock() {
  // The clock speaks UTC, so a local zone in a record must come from the logger.
  return FakeClock(TimeValue{1629447330, 0, ZoneKind::Utc, 0}, std::chrono::milliseconds(3250));
}

// The instant stays 1629447330; only the zone and its offset are added, 120 minutes for Berlin in
// summer. The source line must be filled in as well, though the caller passes none.
TEST(Logger, RecordTimeIsTheClockInTheLocalZone) {
  ScopedEnv tz("TZ", testing::kBerlinTz);
  FakeClock clock = pinnedClock();
  LogCapture capture;
  capture.logger().setClock(&clock);
  auto& hook = attachRecordingHook(capture.logger());

  capture.logger().info("hello world", {{"n", std::int64_t{1}}});
  EXPECT_EQ(capture.text(),
            "time=\"2021-08-20T10:15:30+02:00\" level=info msg=\"hello world\" n=1\n");

  const auto records = hook.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time.zone, ZoneKind::Local);
  EXPECT_EQ(records[0].time.unix_seconds, 1629447330);
  EXPECT_EQ(records[0].time.offset_minutes, 120);
  EXPECT_EQ(records[0].monotonic, std::chrono::milliseconds(3250));
  EXPECT_GT(records[0].location.line(), 0u);
}

// A change of format applies from the next record on, so the capture holds one line of each kind.
TEST(Logger, FormatsFollowTheSettingsAndFormatLineMatchesTheLine) {
  ScopedEnv tz("TZ", "UTC0");
  FakeClock clock = pinnedClock();
  LogCapture capture;
  Logger& log = capture.logger();
  log.setClock(&clock);
  auto& hook = attachRecordingHook(log);

  log.setTextFormat(TextSettings::eventLog());
  log.info("Rogue AP", {{"ssid", std::string()}});
  log.setJsonFormat();
  log.warning("x<y");
  EXPECT_EQ(capture.text(),
            "level=info msg=\"Rogue AP\" ssid=\"\"\n"
            R"({"level":"warning","msg":"x\u003cy","time":"2021-08-20T08:15:30Z"})"
            "\n");

  // What a hook gets from formatLine is the line the logger writes now.
  std::string line = "stale";
  // The old content of the string must be replaced, not added to. The captured lines come without
  // their line feed, so the comparison adds it.
  log.formatLine(hook.records().at(1), line);
  EXPECT_EQ(line, capture.lines().at(1) + "\n");
}

// A record below the level reaches neither the hooks nor the output. The same debug call passes
// once the level is lowered.
TEST(Logger, LevelGatesHooksAndLine) {
  LogCapture capture;
  Logger& log = capture.logger();
  auto& hook = attachRecordingHook(log);
  EXPECT_EQ(log.level(), Level::Info);

  log.debug("hidden");
  log.log(Level::Trace, "hidden too");
  EXPECT_TRUE(hook.records().empty());
  EXPECT_EQ(capture.text(), "");

  log.setLevel(Level::Debug);
  log.debug("shown");
  EXPECT_EQ(hook.messages(), std::vector<std::string>{"shown"});
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(Logger, HooksTakeOnlyTheirLevelsInAttachmentOrder) {
  LogCapture capture;
  Logger& log = capture.logger();
  std::vector<std::string> order;
  // The logger owns its hooks, so they note their calls in a vector outside them. Sharing one
  // vector also shows the order between hooks.
  struct OrderHook : Hook {
    std::vector<std::string>& order;
    std::string name;
    std::vector<Level> lv;
    OrderHook(std::vector<std::string>& o, std::string n, std::vector<Level> l)
        : order(o), name(std::move(n)), lv(std::move(l)) {}
    // The span points into the hook's own vector, so it stays valid as long as the hook does.
    std::span<const Level> levels() const override { return lv; }
    Outcome fire(const Record& r) override {
      order.push_back(name + ":" + r.message);
      return Outcome::delivered();
    }
  };
  // Hooks a and c list the same two levels in opposite order, which must make no difference. The
  // warning is in no list and reaches none of them.
  log.addHook(std::make_unique<OrderHook>(order, "a", std::vector{Level::Error, Level::Info}));
  log.addHook(std::make_unique<OrderHook>(order, "b", std::vector{Level::Error}));
  log.addHook(std::make_unique<OrderHook>(order, "c", std::vector{Level::Info, Level::Error}));

  log.info("1");
  log.error("2");
  log.warning("3");
  EXPECT_EQ(order, (std::vector<std::string>{"a:1", "c:1", "a:2", "b:2", "c:2"}));
}

// Outputs are independent: one that fails a record keeps it from no other.
TEST(Logger, FailingHookIsToldAndKeepsTheRecordFromNoOtherHook) {
  LogCapture capture;
  Logger& log = capture.logger();
  log.setTextFormat(TextSettings::eventLog());
  auto& first = attachRecordingHook(log);
  auto& failing = attachRecordingHook(log, testing::RecordingHook::allLevels(), "syslog: gone");
  auto& last = attachRecordingHook(log);

  ::testing::internal::CaptureStderr();
  log.info("one");
  // An empty text ends the failure, so only the first record is reported, while the hook receives
  // both.
  failing.failWith("");
  log.info("two");
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "Failed to fire hook: syslog: gone\n");
  EXPECT_EQ(first.messages(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(failing.messages(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(last.messages(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(capture.text(), "level=info msg=one\nlevel=info msg=two\n");
}

TEST(Logger, WriteFailureIsReportedOnStandardError) {
  // Writing to a descriptor opened for reading only fails with EBADF, which gives a write error
  // without a full disk or a closed descriptor.
  const UniqueFd read_only(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(read_only);
  Logger log(read_only.get());
  auto& hook = attachRecordingHook(log);
  ::testing::internal::CaptureStderr();
  log.info("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to write to log, write fd " + std::to_string(read_only.get()) +
                     ": bad file descriptor\n");
  EXPECT_EQ(hook.messages(), std::vector<std::string>{"lost"});  // hooks ran before the write
}

TEST(Logger, LongLinesArriveWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  Logger log(write_end.get());
  log.setTextFormat(TextSettings::eventLog());
  const std::string big(1 << 20, 'x');  // far beyond the pipe's buffer: many partial writes
  std::string got;
  // The reader must run while the line is written: once the pipe is full, info() waits for room.
  // The write end has to be closed before the join, since the reader's loop ends only when read()
  // returns 0.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(read_end.get(), buf, sizeof buf)) > 0)
      got.append(buf, static_cast<std::size_t>(n));
  });
  log.info(big);
  write_end.reset();  // the reader sees the end
  reader.join();
  EXPECT_EQ(got, "level=info msg=" + big + "\n");
}

// Everything a pipe holds right now, without waiting for more.
std::string drain(int fd) {
  // An empty pipe with an open write end would block read(), so the descriptor is made
  // non-blocking for the loop and then gets its old flags back. The write end is a separate open
  // file and keeps its own mode.
  std::string got;
  char buf[65536];
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  fcntl(fd, F_SETFL, flags);
  return got;
}

TEST(Logger, GatheredLinesGoOutInOrderAtFlushAtAnotherLevelAndWhenTheBufferFills) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const UniqueFd read_end(fds[0]);
  const UniqueFd write_end(fds[1]);
  // One thread both writes and drains here, so a write that did not fit in the pipe would wait
  // forever. The call returns the size actually set.
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 256 * 1024);  // room for a full buffer
  Logger log(write_end.get());
  log.setTextFormat(TextSettings::eventLog());
  log.gatherLines(true);

  log.info("one");
  log.info("two");
  EXPECT_EQ(drain(read_end.get()), "");
  log.flush();
  EXPECT_EQ(drain(read_end.get()), "level=info msg=one\nlevel=info msg=two\n");

  // A record of another level is not held back, and does not overtake the lines before it.
  log.info("three");
  log.error("bad");
  EXPECT_EQ(drain(read_end.get()), "level=info msg=three\nlevel=error msg=bad\n");

  // A full buffer is written without waiting for a flush.
  const std::string line(1000, 'x');
  std::string got;
  // Each line takes 1016 bytes: 15 for the level and msg=, 1000 for the text and a line feed. The
  // 65th brings the total to 66,040, past 64 KiB, so output is due well before the limit of 100
  // lines, which only keeps a failing test from looping on.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    log.info(line);
    got = drain(read_end.get());
  }
  EXPECT_GE(got.size(), 64u * 1024);
  EXPECT_LT(got.size(), 70u * 1024);

  log.info("last");
  log.gatherLines(false);  // writes what waits
  // Only the end is compared, since lines left waiting by the loop above may come out first.
  EXPECT_EQ(drain(read_end.get()).ends_with("level=info msg=last\n"), true);
}

TEST(Logger, ConcurrentRecordsEachWriteOneWholeLine) {
  LogCapture capture;
  Logger& log = capture.logger();
  log.setTextFormat(TextSettings::eventLog());
  constexpr int kThreads = 4, kRecords = 250;
  std::vector<std::thread> threads;
  // The logger is shared by reference, but t is copied, because the loop changes it while the
  // threads run.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kRecords; ++i)
        log.info("m", {{"thread", std::int64_t{t}}, {"pad", std::string(300, 'p')}});
    });
  for (auto& th : threads) th.join();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kRecords});
  // Lines mixed together or cut short would break the fixed start or the 300-byte end. The thread
  // number between them is left open, as the order of threads is not fixed.
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with("level=info msg=m thread=")) << line;
    ASSERT_TRUE(line.ends_with(" pad=" + std::string(300, 'p'))) << line;
  }
}

// The console format is chosen when the output is a terminal at the first record, and kept.
TEST(Logger, TerminalIsDetectedOnceAtTheFirstRecord) {
  // The logger writes to the slave side, which is a real terminal, and the test reads from the
  // master. The slave can be opened only after grantpt and unlockpt, and O_NOCTTY keeps it from
  // becoming the controlling terminal of the test.
  const UniqueFd master_fd(posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_TRUE(master_fd);
  const int master = master_fd.get();
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const UniqueFd slave_fd(open(ptsname(master), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(slave_fd);
  const int slave = slave_fd.get();
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);  // no \n -> \r\n translation
  tcsetattr(slave, TCSANOW, &raw);

  FakeClock clock(TimeValue{1629447330, 0, ZoneKind::Utc, 0}, std::chrono::milliseconds(250));
  Logger log(slave);
  log.setClock(&clock);
  log.info("Starting", {{"b", std::string("x y")}, {"a", std::int64_t{1}}});
  const std::string want = "\x1b[36mINFO\x1b[0m[0000] Starting" + std::string(36, ' ') + " " +
                           " \x1b[36ma\x1b[0m=1 \x1b[36mb\x1b[0m=\"x y\"\n";
  std::string got(want.size(), '\0');
  std::size_t at = 0;
  // A read from a terminal may return only part of the line, so the loop goes on until as many
  // bytes as expected have come.
  while (at < got.size()) {
    const ssize_t n = read(master, got.data() + at, got.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, want);

  LogCapture file;
  // The output is now a plain file, yet the line keeps its colours: the choice made at the first
  // record is not made again.
  log.setOutput(file.fd());
  log.info("still console");
  EXPECT_TRUE(file.text().starts_with("\x1b[36mINFO\x1b[0m[0000] still console"));

  // A logger whose first record goes to a file never colours.
  LogCapture plain;
  plain.logger().setClock(&clock);
  plain.logger().info("x");
  EXPECT_TRUE(plain.text().starts_with("time="));
}

// Each function returns one lasting object, so a test that changes its output or level in this
// process has to put it back.
TEST(Logger, ProcessWideLoggersStartOnStandardErrorAtInfo) {
  EXPECT_NE(&AppLogger(), &EventLog());
  EXPECT_EQ(&AppLogger(), &AppLogger());
  for (Logger* log : {&AppLogger(), &EventLog()}) {
    EXPECT_EQ(log->output(), STDERR_FILENO);
    EXPECT_EQ(log->level(), Level::Info);
  }
}

// The inner scope ends the capture, which gives the logger its former output back. The text format
// is reset by the test itself.
TEST(Logger, CaptureRedirectsAProcessWideLoggerAndRestoresIt) {
  {
    LogCapture capture(EventLog());
    EventLog().setTextFormat(TextSettings::eventLog());
    EventLog().info("captured");
    EXPECT_EQ(capture.text(), "level=info msg=captured\n");
  }
  EventLog().setTextFormat(TextSettings::defaults());
  EXPECT_EQ(EventLog().output(), STDERR_FILENO);
}

using LoggerDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest first, before other tests start threads.
// Each block runs in a child process whose standard error is matched, so the loggers write there.
// The second block shows that log() with Level::Fatal ends the process as fatal() does.
TEST_F(LoggerDeathTest, FatalEndsWithStatusOneAfterTheLine) {
  EXPECT_EXIT(
      {
        Logger log(STDERR_FILENO);
        log.setTextFormat(TextSettings::eventLog());
        log.fatal("Can't connect to logstash");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Can't connect to logstash\"\n");
  EXPECT_EXIT(
      {
        Logger log(STDERR_FILENO);
        log.log(Level::Fatal, "via log");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"via log\"");
}

// The event line is still waiting in its buffer when the other logger ends the process, so it must
// be written out before the exit or be lost. The pattern also asks for it ahead of the fatal line.
// The settings change only in the child.
TEST_F(LoggerDeathTest, FatalOnTheApplicationLogWritesTheGatheredEventLines) {
  EXPECT_EXIT(
      {
        EventLog().setOutput(STDERR_FILENO);
        EventLog().setTextFormat(TextSettings::eventLog());
        EventLog().gatherLines(true);
        EventLog().info("forwarded");
        AppLogger().setOutput(STDERR_FILENO);
        AppLogger().fatal("Can't connect to logstash");
      },
      ::testing::ExitedWithCode(1), "level=info msg=forwarded\n.*Can't connect to logstash");
}

// The failing hook leaves its report on standard error, which makes the order visible: hooks
// first, then the line, then the exit. A failed hook stops neither of the last two.
TEST_F(LoggerDeathTest, PanicEndsWithStatusTwoAfterHooksAndLine) {
  EXPECT_EXIT(
      {
        Logger log(STDERR_FILENO);
        log.setTextFormat(TextSettings::eventLog());
        attachRecordingHook(log, {Level::Panic}, "hook saw it");
        log.panic("config unreadable");
      },
      ::testing::ExitedWithCode(2),
      "Failed to fire hook: hook saw it\nlevel=panic msg=\"config unreadable\"\n");
}

}  // namespace
}  // namespace kestrune
