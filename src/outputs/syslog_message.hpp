#pragma once
#include <string>
#include <string_view>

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

}  // namespace kestrune
