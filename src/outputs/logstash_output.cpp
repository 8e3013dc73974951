#include "outputs/logstash_output.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include "log/logger.hpp"
#include "util/append_int.hpp"

namespace kestrune {
namespace {

constexpr std::array kLevels{Level::Panic,   Level::Fatal, Level::Error,
                             Level::Warning, Level::Info,  Level::Debug};

void writeWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to say it
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::unique_ptr<LogstashOutput>> LogstashOutput::open(const LogstashSettings& settings) {
  return open(settings, Options{});
}

Result<std::unique_ptr<LogstashOutput>> LogstashOutput::open(const LogstashSettings& settings,
                                                             Options options) {
  auto network = parseNetwork(settings.network);
  if (!network) return std::unexpected(network.error());
  auto fd = dial(*network, settings.address, options.connect_timeout);
  if (!fd) return std::unexpected(fd.error());
  setIoTimeout(fd->get(), options.write_timeout);
  return std::unique_ptr<LogstashOutput>(
      new LogstashOutput(*network, settings, std::move(*fd), options));
}

LogstashOutput::LogstashOutput(Network network, const LogstashSettings& settings, UniqueFd fd,
                               Options options)
    : network_(network),
      address_(settings.address),
      name_(settings.name),
      what_(std::string(networkName(network)) + " " + settings.address),
      options_(options),
      clock_(options.clock ? *options.clock : systemClock()),
      fd_(std::move(fd)) {
  pool_ = std::make_unique<SenderPool<std::string>>(
      SenderPool<std::string>::Options{options_.capacity, OverflowPolicy::DropNew, 1},
      [this](std::string& line) { deliver(line); });
}

LogstashOutput::~LogstashOutput() {
  stopping_.store(true);
  pool_->stop();
}

std::span<const Level> LogstashOutput::levels() const { return kLevels; }

Result<void> LogstashOutput::fire(const Record& record) {
  bool burst_begins = false;
  std::size_t burst_ended = 0;
  {
    std::lock_guard lock(fire_mutex_);
    message_.build(record, name_, line_);
    if (pool_->submit(line_)) {
      std::swap(burst_ended, burst_dropped_);
    } else {
      bump(counters_.dropped);
      burst_begins = burst_dropped_++ == 0;
    }
  }
  // The event log fires this hook under its lock; the application log is another logger. A run
  // of drops is told twice: when it begins (a sender stuck for good never ends it) and, with its
  // count, when a record finds room again.
  if (burst_begins) AppLogger().error("Logstash queue full: dropping records until there is room");
  if (burst_ended > 0) {
    std::string message = "Logstash queue full: ";
    appendInt(message, burst_ended);
    message += " records dropped";
    AppLogger().error(std::move(message));
  }
  return {};
}

void LogstashOutput::deliver(std::string& line) {
  if (stopping_.load(std::memory_order_relaxed)) return;
  auto sent = send(line);
  bump(sent ? counters_.sent : counters_.failed);
  if (!sent) {
    failed_.fetch_add(1, std::memory_order_relaxed);
    if (!stopping_.load(std::memory_order_relaxed)) report(sent.error().message);
  }
}

Result<void> LogstashOutput::send(std::string_view line) {
  std::string reason;
  if (!fd_) {
    reason = "write " + what_ + ": not connected";
  } else if (isStream(network_) && peerClosed(fd_.get())) {
    // A peer that closed in an orderly way (a restart) would swallow the next write without an
    // error: look before writing, so the line goes to a new connection instead.
    reason = "write " + what_ + ": connection closed by peer";
  } else {
    auto written = write(line);
    if (written || written.error().kind != ErrorKind::Net) return written;
    reason = std::move(written.error().message);
  }
  if (auto reopened = reconnect(reason); !reopened) return reopened;
  // One reconnection cycle per record: a second failure fails the record.
  return write(line);
}

Result<void> LogstashOutput::write(std::string_view line) {
  auto written = sendAll(fd_.get(), line, what_);
  // A write that ran out of time may have sent part of the line; the next line must not be
  // glued to it.
  if (!written && written.error().kind == ErrorKind::NetTemporary && isStream(network_))
    fd_.reset();
  return written;
}

Result<UniqueFd> LogstashOutput::connect() const {
  auto fd = dial(network_, address_, options_.connect_timeout);
  if (fd) setIoTimeout(fd->get(), options_.write_timeout);
  return fd;
}

Result<void> LogstashOutput::reconnect(const std::string& reason) {
  std::string last = "dial " + what_ + ": no attempt made";
  for (int n = 0; n < options_.attempts; ++n) {
    clock_.sleep(options_.retry_delay);
    if (stopping_.load(std::memory_order_relaxed)) break;
    auto fd = connect();
    if (fd) {
      fd_ = std::move(*fd);
      return {};
    }
    last = std::move(fd.error().message);
  }
  return fail("Couldn't reconnect to logstash: " + last + ". The reason of reconnect: " + reason);
}

void LogstashOutput::report(std::string_view error) const {
  std::string line = "Error during sending message to logstash: ";
  line.append(error).push_back('\n');
  writeWhole(options_.report_fd, line);
}

}  // namespace kestrune
