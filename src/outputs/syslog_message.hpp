#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "log/record.hpp"
#include "util/error.hpp"
#include "util/time_value.hpp"

namespace kestrune {

// What every message of one writer carries besides its priority, time and line.
struct SyslogOrigin {
  std::string host;  // not sent on the local socket
  std::string tag;
  int pid = 0;
};

// The form a server receives over the network:
//   "<174>2021-08-20T10:15:30+02:00 host tag[pid]: line"
// with the time in the RFC 3339 form of `now`'s zone. `line` keeps its final line feed, which
// frames the message on a stream.
void appendNetworkMessage(std::string& out, int priority, const TimeValue& now,
                          const SyslogOrigin& origin, std::string_view line);

// The form the local daemon receives on its socket: "<174>Aug 20 10:15:30 tag[pid]: line".
void appendLocalMessage(std::string& out, int priority, const TimeValue& now,
                        const SyslogOrigin& origin, std::string_view line);

// How messages are told apart on a stream (TCP, TLS). `Lf`: each message ends in its line feed,
// so a line feed inside one splits it. `OctetCounted`: "LEN SP MSG" (RFC 6587 3.4.1), LEN the
// byte length of MSG in decimal; MSG goes without the final line feed and may hold line feeds.
enum class SyslogFraming : std::uint8_t { Lf, OctetCounted };

// "lf" or "octet-counted"; anything else is an error naming both.
Result<SyslogFraming> parseSyslogFraming(std::string_view name);

// Appends `message` (which ends in its line feed) to `out` framed for a stream.
void appendFramed(std::string& out, std::string_view message, SyslogFraming framing);

// What follows a message's header: the record's line in the event log's format, or the record's
// message alone. In CEF mode the message is the CEF line, which a CEF reader must get bare: the
// line format would quote it and double its escapes.
enum class SyslogBody : std::uint8_t { Line, Message };

// Builds the messages of one output in reused buffers: the header's time in the local zone's
// offset (looked up once per second), and the body the output sends, ending in a line feed.
class SyslogMessageBuilder {
 public:
  using FormatLine = std::function<void(const Record&, std::string&)>;

  // `format_line` formats a record handed over directly; a record fired by a logger carries its
  // line already.
  SyslogMessageBuilder(int priority, SyslogOrigin origin, SyslogBody body, FormatLine format_line);

  // The message for the record at `severity`, in the network form or the local socket's; valid
  // until the next call.
  std::string_view build(const Record& record, int severity, TimeValue now, bool local);

  const SyslogOrigin& origin() const { return origin_; }

 private:
  TimeValue headerTime(TimeValue now);

  const int priority_;  // only its facility bits are used
  const SyslogOrigin origin_;
  const SyslogBody body_;
  const FormatLine format_line_;
  std::string line_;
  std::string message_;
  std::int64_t zone_second_ = INT64_MIN;
  std::int16_t zone_offset_ = 0;
};

}  // namespace kestrune
