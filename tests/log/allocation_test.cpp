// Counts heap allocations made on this thread, to hold the formatting path to "none after warm-up".
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "log/logger.hpp"
#include "support/log_capture.hpp"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

// GCC 12 flags free() on memory from this operator new, which is its own malloc: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kestrune {
namespace {

Record wideRecord() {
  Record r;
  r.message = "Unauthorized client connected to a managed AP";
  r.time = TimeValue{1629447330, 123, ZoneKind::Local, 0};
  for (int i = 0; i < 46; ++i) r.fields.set("key_" + std::to_string(i), std::string("v a l"));
  r.fields.set("n", std::int64_t{-7});
  r.fields.set("error", Error{"refused"});
  r.fields.set("StartDate", TimeValue{1629447330, 5, ZoneKind::Utc, 0});
  r.fields.set("level", true);
  return r;
}

TEST(FormatLine, AllocatesNothingAfterWarmUp) {
  const Record record = wideRecord();
  testing::LogCapture capture;
  Logger& log = capture.logger();
  std::string line;
  for (int format = 0; format < 3; ++format) {
    if (format == 1) log.setTextFormat(TextSettings::eventLog());
    if (format == 2) log.setJsonFormat();
    log.formatLine(record, line);  // warm-up: scratch space and line grow here
    allocations = 0;
    counting = true;
    for (int i = 0; i < 10; ++i) log.formatLine(record, line);
    counting = false;
    EXPECT_EQ(allocations, 0u) << "format " << format;
  }
}

// A forwarded event: its message and fields lent to the event log, which writes its line (gathered)
// and gives them back.
TEST(LogLent, AllocatesNothingAfterWarmUp) {
  Record record = wideRecord();
  testing::LogCapture capture;
  Logger& log = capture.logger();
  log.setTextFormat(TextSettings::eventLog());
  for (int i = 0; i < 2; ++i) log.logLent(Level::Info, record.message, record.fields, 7);
  allocations = 0;
  counting = true;
  for (int i = 0; i < 10; ++i) log.logLent(Level::Info, record.message, record.fields, 7);
  counting = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(record.message, "Unauthorized client connected to a managed AP") << "given back";
  EXPECT_EQ(record.fields.size(), 50u);
  log.flush();
  EXPECT_EQ(capture.lines().size(), 12u);
}

}  // namespace
}  // namespace kestrune
