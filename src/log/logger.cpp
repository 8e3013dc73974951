#include "log/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "log/fatal_end.hpp"
#include "util/clock.hpp"
#include "util/errno_text.hpp"
#include "util/file_io.hpp"
#include "util/local_zone.hpp"

namespace kestrune {
namespace {

constexpr std::size_t kLevelCount = 7;

void complain(std::string_view prefix, std::string_view detail) {
  std::string line;
  line.reserve(prefix.size() + detail.size() + 1);
  line.append(prefix).append(detail).push_back('\n');
  writeAll(STDERR_FILENO, line);
}

std::string outputName(int fd) {
  if (fd == STDOUT_FILENO) return "/dev/stdout";
  if (fd == STDERR_FILENO) return "/dev/stderr";
  return "fd " + std::to_string(fd);
}

// Gathered lines are written once this much is waiting.
constexpr std::size_t kPendingBytes = 64 * 1024;

std::atomic<void (*)()> g_before_fatal_end{nullptr};

// Leaves without destructors, atexit handlers or joining background threads, once the registered
// wait (the error reporter's, bounded) is over. Gathered log lines and buffered standard streams
// are written first so that nothing logged before is lost.
[[noreturn]] void endProcess(int status) {
  AppLogger().flush();
  EventLog().flush();
  std::fflush(nullptr);
  if (auto wait = g_before_fatal_end.exchange(nullptr)) wait();  // once, even if it logs fatally
  std::_Exit(status);
}

}  // namespace

struct Logger::Impl {
  mutable std::mutex mutex;
  int fd;
  LineFormat format = LineFormat::Text;
  TextSettings text = TextSettings::defaults();
  Clock* clock = nullptr;
  std::vector<HookPtr> hooks;
  std::array<std::vector<Hook*>, kLevelCount> hooks_by_level;
  std::string line;  // reused for every record
  bool gather = false;
  std::string pending;  // lines gathered for one larger write
  // -1 until the first record is formatted; then whether the output was a terminal.
  mutable std::atomic<int> terminal{-1};

  explicit Impl(int out) : fd(out) {}

  bool isTerminal() const {
    int t = terminal.load(std::memory_order_relaxed);
    if (t < 0) {
      t = ::isatty(fd) == 1 ? 1 : 0;
      terminal.store(t, std::memory_order_relaxed);
    }
    return t == 1;
  }

  // Writes data after the gathered lines, in one write where they fit together.
  void write(std::string_view data) {
    std::string_view out = data;
    if (!pending.empty()) {
      pending.append(data);
      out = pending;
    }
    if (const int err = writeAll(fd, out); err != 0) {
      complain("Failed to write to log, ", "write " + outputName(fd) + ": " + errnoText(err));
    }
    pending.clear();
  }
};

Logger::Logger(int fd) : impl_(std::make_unique<Impl>(fd)) {}
Logger::~Logger() = default;

void Logger::setOutput(int fd) {
  std::lock_guard lock(impl_->mutex);
  impl_->fd = fd;
}

int Logger::output() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->fd;
}

void Logger::gatherLines(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->gather = on;
  if (!on) impl_->write({});
}

void Logger::flush() {
  std::lock_guard lock(impl_->mutex);
  // A hook tells each held record it fails itself.
  for (const auto& hook : impl_->hooks) (void)hook->sendHeld();
  if (!impl_->pending.empty()) impl_->write({});
}

void Logger::setLevel(Level level) { level_.store(level, std::memory_order_relaxed); }

void Logger::setTextFormat(TextSettings settings) {
  std::lock_guard lock(impl_->mutex);
  impl_->format = LineFormat::Text;
  impl_->text = settings;
}

void Logger::setJsonFormat() {
  std::lock_guard lock(impl_->mutex);
  impl_->format = LineFormat::Json;
}

void Logger::addHook(HookPtr hook) {
  if (!hook) return;
  std::lock_guard lock(impl_->mutex);
  for (Level level : hook->levels()) {
    const auto n = static_cast<std::size_t>(level);
    if (n < kLevelCount) impl_->hooks_by_level[n].push_back(hook.get());
  }
  impl_->hooks.push_back(std::move(hook));
}

bool Logger::flushHooks(std::chrono::milliseconds limit) {
  std::vector<Hook*> hooks;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& hook : impl_->hooks) hooks.push_back(hook.get());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (Hook* hook : hooks) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    all = hook->flush(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  return all;
}

void Logger::setClock(Clock* clock) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock = clock;
}

void Logger::formatLine(const Record& record, std::string& out) const {
  out.clear();
  if (impl_->format == LineFormat::Json) return formatJson(record, out);
  if (impl_->text.colors_on_terminal && impl_->isTerminal()) return formatConsole(record, out);
  formatText(record, impl_->text, out);
}

void Logger::log(Level level, std::string message, Fields fields, std::source_location location) {
  if (!enabled(level)) return;
  Record record{level, std::move(message), std::move(fields), {}, {}, location};
  handle(record);
}

void Logger::logLent(Level level, std::string& message, Fields& fields, std::uint64_t ticket,
                     std::source_location location) {
  if (!enabled(level)) return;
  Record record{level, std::move(message), std::move(fields), {}, {}, location};
  record.ticket = ticket;
  handle(record);
  message = std::move(record.message);
  fields = std::move(record.fields);
}

void Logger::handle(Record& record) {
  const Level level = record.level;
  Clock& clock = impl_->clock ? *impl_->clock : systemClock();
  record.time = clock.now();
  record.monotonic = clock.monotonic();
  record.time.zone = ZoneKind::Local;
  record.time.offset_minutes =
      static_cast<std::int16_t>(localZoneAt(record.time.unix_seconds).offset_minutes);

  // The process ends after this line: what both logs gathered goes out before it.
  if (level == Level::Panic || level == Level::Fatal) {
    AppLogger().flush();
    EventLog().flush();
  }
  const auto n = static_cast<std::size_t>(level);
  {
    std::lock_guard lock(impl_->mutex);
    // One formatting pass serves the hooks that send the line and the line written here.
    formatLine(record, impl_->line);
    record.line = impl_->line;
    if (n < kLevelCount) {
      for (Hook* hook : impl_->hooks_by_level[n]) {
        // Outputs are independent: one that fails a record keeps it from no other.
        if (auto fired = hook->fire(record); fired.failed()) {
          complain("Failed to fire hook: ", fired.error.message);
        }
      }
    }
    record.line = {};
    // Forwarded events are gathered; any other record goes out at once, after them.
    if (impl_->gather && level == Level::Info && !impl_->isTerminal()) {
      impl_->pending.append(impl_->line);
      if (impl_->pending.size() >= kPendingBytes) impl_->write({});
    } else {
      impl_->write(impl_->line);
    }
  }

  if (level == Level::Panic) endProcess(2);
  if (level == Level::Fatal) endProcess(1);
}

void Logger::fatal(std::string message, Fields fields, std::source_location location) {
  log(Level::Fatal, std::move(message), std::move(fields), location);
  endProcess(1);  // also when the level drops the record
}

void Logger::panic(std::string message, Fields fields, std::source_location location) {
  log(Level::Panic, std::move(message), std::move(fields), location);
  endProcess(2);
}

void setBeforeFatalEnd(void (*wait)()) { g_before_fatal_end.store(wait); }

// Never destroyed: outputs attached to the event log own threads that must not be joined at exit.
Logger& AppLogger() {
  static Logger& logger = *new Logger(STDERR_FILENO);
  return logger;
}

Logger& EventLog() {
  static Logger& logger = *new Logger(STDERR_FILENO);
  return logger;
}

}  // namespace kestrune
