#include "outputs/logstash_output.hpp"

#include <algorithm>
#include <utility>

#include "util/append_int.hpp"

namespace kestrune {

Result<HookPtr> makeLogstashOutput(LogstashSettings settings, OutputEnv env) {
  auto network = parseNetwork(settings.network);
  if (!network) return std::unexpected(network.error());
  if (auto address = splitHostPort(settings.address); !address) {
    return fail("dial " + std::string(networkName(*network)) + " " + settings.address + ": " +
                address.error().message.substr(address.error().message.find(": ") + 2));
  }
  auto fd = dial(*network, settings.address, settings.connect_timeout);
  if (fd) setIoTimeout(fd->get(), settings.write_timeout);
  if (!fd) {
    env.tell(Level::Error, "Unable to connect to logstash",
             {{"address", std::string(networkName(*network)) + " " + settings.address},
              {"error", fd.error()}},
             /*report=*/true);
  }
  auto output = std::make_unique<LogstashOutput>(*network, std::move(settings),
                                                 fd ? std::move(*fd) : UniqueFd(), std::move(env));
  if (!fd) output->downAtStart(fd.error());
  return output;
}

LogstashOutput::LogstashOutput(Network network, LogstashSettings settings, UniqueFd fd,
                               OutputEnv env)
    : network_(network),
      settings_(std::move(settings)),
      what_(std::string(networkName(network)) + " " + settings_.address),
      env_(std::move(env)),
      counters_(env_.countersRef()),
      clock_(env_.clockRef()),
      backoff_(env_, what_),
      fd_(std::move(fd)),
      queue_(settings_.capacity) {
  sender_ = std::thread([this] { run(); });
}

LogstashOutput::~LogstashOutput() {
  stopping_.store(true);
  queue_.close();
  sender_.join();
}

Outcome LogstashOutput::fire(const Record& record) {
  bool burst_begins = false;
  bool dropped = false;
  std::size_t burst_ended = 0;
  {
    std::lock_guard lock(fire_mutex_);
    message_.build(record, settings_.name, line_);
    if (queue_.push(line_, record.ticket)) {
      std::swap(burst_ended, burst_dropped_);
    } else {
      bump(counters_.dropped);
      dropped = true;
      burst_begins = burst_dropped_++ == 0;
    }
  }
  // A run of drops is told twice: when it begins (a sender stuck for good never ends it) and, with
  // its count, when a record finds room again.
  if (burst_begins) {
    env_.tell(Level::Error, "Logstash queue full: dropping records until there is room");
  }
  if (burst_ended > 0) {
    std::string message = "Logstash queue full: ";
    appendInt(message, burst_ended);
    message += " records dropped";
    env_.tell(Level::Error, std::move(message));
  }
  // A dropped record never enters the queue: its outcome is settled at once, told with its run.
  if (dropped) env_.settle(record.ticket, Outcome::retry(Error{"logstash: queue full", {}}));
  return Outcome::queued();
}

void LogstashOutput::run() {
  LineQueue::Batch batch;
  std::chrono::milliseconds ack_poll = kAckPoll;
  for (;;) {
    // While lines are in flight the sender wakes now and then to look at the acknowledgements.
    // A receiver that stops reading leaves them in flight: the looks grow rarer, up to kAckPollMax.
    const auto taken = in_flight_.empty() ? (queue_.take(batch) ? LineQueue::Taken::Lines
                                                                : LineQueue::Taken::Closed)
                                          : queue_.takeWithin(batch, ack_poll);
    if (taken == LineQueue::Taken::Closed) break;
    if (taken == LineQueue::Taken::Nothing) {
      const std::size_t before = in_flight_.inFlight();
      settleAcknowledged();
      ack_poll = in_flight_.inFlight() < before ? kAckPoll : std::min(2 * ack_poll, kAckPollMax);
      // A receiver gone with lines unacknowledged will never acknowledge them.
      if (!in_flight_.empty() && fd_ && peerClosed(fd_.get())) {
        replaceConnection(UniqueFd(),
                          Error{"write " + what_ + ": connection closed by peer", ErrorKind::Net});
      }
      continue;
    }
    deliver(batch);
    settleAcknowledged();
    ack_poll = kAckPoll;
    queue_.done();
    const bool few = batch.size() < kGatherBelow;
    // The batch's buffers go back to the queue at the next take; an outsized line's room does not.
    if (batch.bytes.capacity() > kLargestKept) batch = LineQueue::Batch();
    if (few) std::this_thread::sleep_for(kGather);
  }
  failInFlight(Error{"logstash: output stopped", {}});
}

// The acknowledgements are a network event: waited for in real time, as the queue's drain is.
bool LogstashOutput::flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!queue_.waitDrained(limit)) return false;
  while (in_flight_records_.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kAckPoll);
  }
  return true;
}

void LogstashOutput::settleAcknowledged() {
  if (in_flight_.empty()) return;
  if (!fd_) return failInFlight(Error{"write " + what_ + ": not connected", ErrorKind::Net});
  if (!settleFromSocket()) {
    replaceConnection(UniqueFd(), Error{"logstash: cannot read the acknowledgements of " + what_,
                                        ErrorKind::Net});
  }
}

bool LogstashOutput::settleFromSocket() {
  auto queued = unacknowledgedBytes(fd_.get());
  if (!queued) return false;
  const std::uint64_t acknowledged = written_ - std::min(*queued, written_);
  settling_.clear();
  const std::size_t records = in_flight_.takeAcknowledged(acknowledged, settling_);
  bump(counters_.sent, records);
  env_.settle(settling_, Outcome::delivered());
  in_flight_records_.store(in_flight_.inFlight());
  return true;
}

void LogstashOutput::failInFlight(const Error& why) {
  if (in_flight_.empty()) return;
  settling_.clear();
  const std::size_t records = in_flight_.takeAll(settling_);
  in_flight_records_.store(0);
  bump(counters_.failed, records);
  if (!stopping_.load(std::memory_order_relaxed)) {
    std::string told = "Error during sending message to logstash: ";
    appendInt(told, records);
    told += " records written and not acknowledged by the receiver: " + why.message;
    env_.tellLine(std::move(told));
  }
  env_.settle(settling_, Outcome::retry(why));
}

void LogstashOutput::replaceConnection(UniqueFd fd, const Error& why) {
  // What the old connection's peer acknowledged before it went counts: only the rest failed.
  if (fd_ && !in_flight_.empty()) settleFromSocket();
  failInFlight(why);
  fd_ = std::move(fd);
  written_ = 0;
}

// Over TCP the lines taken together share writes of up to kBatchBytes: a busy stream costs one
// system call per batch, and a quiet one is written as soon as its line arrives. Over UDP each
// line stays its own datagram.
void LogstashOutput::deliver(const LineQueue::Batch& batch) {
  const bool stream = isStream(network_);
  for (std::size_t first = 0; first < batch.size();) {
    std::size_t end = first + 1;
    while (stream && end < batch.size() && batch.ends[end] - batch.begin(first) <= kBatchBytes) {
      ++end;
    }
    deliver(batch, first, end);
    first = end;
  }
}

void LogstashOutput::deliver(const LineQueue::Batch& batch, std::size_t first, std::size_t end) {
  const auto settle = [&](const Outcome& outcome) {
    env_.settle(std::span<const std::uint64_t>(batch.tickets).subspan(first, end - first),
                outcome);
  };
  if (stopping_.load(std::memory_order_relaxed)) {
    return settle(Outcome::retry(Error{"logstash: output stopped", {}}));
  }
  const std::size_t records = end - first;
  const std::string_view lines = std::string_view(batch.bytes)
                                     .substr(batch.begin(first), batch.ends[end - 1] -
                                                                     batch.begin(first));
  bool waiting = false;
  auto sent = send(lines, records, waiting);
  // Over TCP a line written is in flight until the receiver's TCP has acknowledged its end.
  if (sent && isStream(network_)) {
    const std::uint64_t start = written_ - lines.size();
    for (std::size_t i = first; i < end; ++i) {
      in_flight_.wrote(start + (batch.ends[i] - batch.begin(first)), batch.tickets[i]);
    }
    in_flight_records_.store(in_flight_.inFlight());
    return;
  }
  bump(sent ? counters_.sent : counters_.failed, records);
  // While the receiver is away its records fail at once: the outage was told when it began.
  if (!sent && !waiting && !stopping_.load(std::memory_order_relaxed)) {
    const std::string told = "Error during sending message to logstash: " + sent.error().message;
    for (std::size_t i = 0; i < records; ++i) env_.tellLine(told);  // one line a record
  }
  settle(sent ? Outcome::delivered() : Outcome::retry(std::move(sent.error())));
}

Result<void> LogstashOutput::send(std::string_view line, std::size_t records, bool& waiting) {
  if (backoff_.down()) {
    if (!backoff_.due()) {
      waiting = true;
      backoff_.failedWhileWaiting(static_cast<std::int64_t>(records));
      return std::unexpected(backoff_.lastError());
    }
    auto fd = connect();
    if (!fd) {
      backoff_.failed(fd.error());
      return std::unexpected(fd.error());
    }
    replaceConnection(std::move(*fd), Error{"logstash: connection replaced", ErrorKind::Net});
    backoff_.succeeded();
    return write(line);
  }
  auto sent = sendConnected(line);
  if (!sent && !fd_) backoff_.failed(sent.error());
  return sent;
}

Result<void> LogstashOutput::sendConnected(std::string_view line) {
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
  if (auto reopened = reconnect(reason); !reopened) {
    replaceConnection(UniqueFd(), reopened.error());
    return reopened;
  }
  // One reconnection cycle per record: a second failure fails the record.
  return write(line);
}

Result<void> LogstashOutput::write(std::string_view line) {
  auto written = sendAllBy(fd_.get(), line, what_,
                           std::chrono::steady_clock::now() + settings_.write_timeout);
  if (written) written_ += line.size();
  // A write that ran out of time may have sent part of the line; the next line must not be
  // glued to it.
  if (!written && written.error().kind == ErrorKind::NetTemporary && isStream(network_))
    replaceConnection(UniqueFd(), written.error());
  return written;
}

Result<UniqueFd> LogstashOutput::connect() const {
  auto fd = dial(network_, settings_.address, settings_.connect_timeout);
  if (fd) setIoTimeout(fd->get(), settings_.write_timeout);
  return fd;
}

Result<void> LogstashOutput::reconnect(const std::string& reason) {
  std::string last = "dial " + what_ + ": no attempt made";
  for (int n = 0; n < settings_.attempts; ++n) {
    clock_.sleep(settings_.retry_delay);
    if (stopping_.load(std::memory_order_relaxed)) break;
    auto fd = connect();
    if (fd) {
      replaceConnection(std::move(*fd), Error{"write " + what_ + ": " + reason, ErrorKind::Net});
      return {};
    }
    last = std::move(fd.error().message);
  }
  return fail("Couldn't reconnect to logstash: " + last + ". The reason of reconnect: " + reason);
}

}  // namespace kestrune
