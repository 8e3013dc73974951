/*
 * Captures what a logger does, either as written bytes or as records handed to a hook. LogCapture
 * directs a logger's output to a temporary file and reads it back through the same descriptor,
 * while RecordingHook copies records under a mutex and answers with success or a chosen error. A
 * borrowed logger must outlive its LogCapture, whose destructor gives it back its earlier output.
 */
#include "support/log_capture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kestrune::testing {
namespace {

int openUnlinkedTempFile() {
  std::string path = (std::filesystem::temp_directory_path() / "kestrune-log-XXXXXX").string();
  // mkstemp writes the final name over the X's, so path must be a modifiable string, and unlink
  // below uses the changed name.
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // The file lives on until its descriptor closes, so no test leaves one behind, even after a
  // crash.
  unlink(path.c_str());
  return fd;
}

}  // namespace

LogCapture::LogCapture() : fd_(openUnlinkedTempFile()) {
  owned_ = std::make_unique<Logger>(fd_.get());
  target_ = owned_.get();
}

LogCapture::LogCapture(Logger& target) : fd_(openUnlinkedTempFile()), target_(&target) {
  previous_fd_ = target.output();
  target.setOutput(fd_.get());
}

// The body runs before fd_ is destroyed, so neither kind of logger is left pointing at a closed
// descriptor.
LogCapture::~LogCapture() {
  if (!owned_) target_->setOutput(previous_fd_);
  owned_.reset();
}

std::string LogCapture::text() const {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread takes its own offset and leaves the file position alone; a plain read would shift
    // where the logger writes next.
    const ssize_t n = pread(fd_.get(), buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  const std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // Text after the last line feed counts as a line too: "a\nb" gives a and b, while "a\n" gives
    // just a.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

RecordingHook::RecordingHook(std::vector<Level> levels, std::string fail_with)
    : levels_(std::move(levels)), fail_with_(std::move(fail_with)) {}

Outcome RecordingHook::fire(const Record& record) {
  std::lock_guard lock(mutex_);
  // Recorded before the outcome is chosen, so refused records are kept too and a record fired
  // again appears again.
  records_.push_back(record);
  if (!fail_with_.empty()) return Outcome::retry(Error{fail_with_, {}});
  return Outcome::delivered();
}

void RecordingHook::failWith(std::string message) {
  std::lock_guard lock(mutex_);
  fail_with_ = std::move(message);
}

std::vector<Record> RecordingHook::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> RecordingHook::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<Level> RecordingHook::allLevels() {
  return {Level::Panic, Level::Fatal, Level::Error, Level::Warning,
          Level::Info,  Level::Debug, Level::Trace};
}

RecordingHook& attachRecordingHook(Logger& logger, std::vector<Level> levels,
                                   std::string fail_with) {
  auto hook = std::make_unique<RecordingHook>(std::move(levels), std::move(fail_with));
  // Taken before the move, which hands over ownership but leaves the hook at the same address. The
  // reference is good for as long as the logger keeps the hook.
  RecordingHook& ref = *hook;
  logger.addHook(std::move(hook));
  return ref;
}

}  // namespace kestrune::testing
